#include "support/crash_storm.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "accounts.hpp"
#include "friends.hpp"
#include "login_tokens.hpp"
#include "private_file.hpp"
#include "client/lobby_client.hpp"
#include "support/process.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kLobbyPort = 10901;
constexpr std::size_t kFailuresKept = 20;
constexpr auto kStartWait = std::chrono::seconds(20);

const std::filesystem::path kAccountsFile = "accounts.txt";
const std::filesystem::path kTokensFile = "login-tokens.txt";
const std::filesystem::path kFriendsFile = "friends.txt";

// Decoys planted in temporary files before a restart: a server that took a temporary file for
// state, or kept a decoy's line when it next wrote the file, would show one of these.
constexpr std::string_view kDecoyName = "zzdecoy";
constexpr std::uint32_t kDecoyId = 2000000000;
const std::string kDecoyTokenHash(64, 'd');
const Relation kDecoyRelation{RelationKind::Block, UserId{kDecoyId}, UserId{kDecoyId + 1}};

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Collects failed checks and counts.
class Findings {
public:
    explicit Findings(CrashStormReport& report, const std::function<void(std::string_view)>& progress)
        : report_(report), progress_(progress) {}

    void fail(std::string what) {
        ++report_.failures;
        if (progress_) {
            progress_(fmt::format("FAILURE: {}", what));
        }
        if (report_.failed.size() < kFailuresKept) {
            report_.failed.push_back(std::move(what));
        }
    }
    void note(std::string_view line) {
        if (progress_) {
            progress_(line);
        }
    }

private:
    CrashStormReport& report_;
    const std::function<void(std::string_view)>& progress_;
};

// ---------------------------------------------------------------------------------------------
// The server

// Waits for the last start-up line (the buddy capture listens last); false once the process has
// ended or the wait is over.
bool wait_started(ServerProcess& server) {
    const auto until = SteadyClock::now() + kStartWait;
    while (SteadyClock::now() < until) {
        if (server.out().find(":13505\n") != std::string::npos) {
            return true;
        }
        if (!server.running()) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
}

// The number at the start of the start-up line that ends in `rest`, e.g. " accounts loaded from".
std::optional<std::size_t> start_up_count(const std::string& out, std::string_view rest) {
    const auto at = out.find(rest);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto line_start = out.rfind('\n', at);
    const std::size_t begin = line_start == std::string::npos ? 0 : line_start + 1;
    std::size_t value = 0;
    if (begin == at) {
        return std::nullopt;
    }
    for (std::size_t i = begin; i < at; ++i) {
        if (out[i] < '0' || out[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(out[i] - '0');
    }
    return value;
}

std::unique_ptr<ServerProcess> start_server(const CrashStormOptions& options, const std::filesystem::path& dir) {
    return std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--bind", options.server.to_string()},
                                           dir);
}

// ---------------------------------------------------------------------------------------------
// What is on disk after a kill

struct OnDisk {
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<MemoryLoginTokens> tokens;
    std::size_t relation_count = 0;
    RelationSet relations;
    std::string tokens_text;
};

// Each file through the store's own loader, as the server will load it.
std::expected<OnDisk, std::string> load_on_disk(const std::filesystem::path& dir) {
    OnDisk disk;
    auto accounts = MemoryAccounts::open(dir / kAccountsFile);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    disk.accounts = *accounts;
    auto tokens = MemoryLoginTokens::open(dir / kTokensFile, unix_now());
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    disk.tokens = *tokens;
    auto friends = MemoryFriends::open(dir / kFriendsFile);
    if (!friends) {
        return std::unexpected(friends.error());
    }
    disk.relation_count = (*friends)->len();
    auto text = read_store_file(dir / kFriendsFile, kLargeStateFileLimit);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto relations = parse_relations(text->value_or(""));
    if (!relations) {
        return std::unexpected(relations.error());
    }
    disk.relations = std::move(*relations);
    disk.tokens_text = read_file(dir / kTokensFile);
    return disk;
}

std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") {
            found.push_back(entry.path());
        }
    }
    return found;
}

void check_private(const std::filesystem::path& file, Findings& findings) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return;  // a store that has not changed yet has no file
    }
    if ((info.st_mode & 0777) != 0600) {
        findings.fail(fmt::format("{} has mode {:o}, not 600", file.filename().string(), info.st_mode & 0777));
    }
}

// Writes a decoy beside each state file: its current text plus one line that must never become
// state. Mode 0644, so that a server reusing the file must make it private again.
std::uint64_t plant_decoys(const std::filesystem::path& dir, bool with_tokens_and_friends) {
    std::uint64_t planted = 0;
    auto plant = [&](const std::filesystem::path& file, const std::string& line) {
        const auto tmp = temporary_path(dir / file);
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << read_file(dir / file) << line;
        }
        std::filesystem::permissions(tmp, std::filesystem::perms(0644));
        ++planted;
    };
    const std::string accounts = read_file(dir / kAccountsFile);
    const auto hash_start = accounts.find(" $argon2id$");
    if (hash_start != std::string::npos) {
        const auto hash_end = accounts.find_first_of(" \n", hash_start + 1);
        plant(kAccountsFile, fmt::format("{} {} {}\n", kDecoyName, kDecoyId,
                                         accounts.substr(hash_start + 1, hash_end - hash_start - 1)));
    }
    if (with_tokens_and_friends) {
        plant(kTokensFile, fmt::format("{} 1 {}\n", kDecoyTokenHash, unix_now() + 86400));
        plant(kFriendsFile, render_relations(RelationSet{kDecoyRelation}));
    }
    return planted;
}

// Compares the start-up counts with what the stores' loaders found in the same files.
void check_start_up_counts(const std::string& out, const OnDisk& disk, bool all_stores, Findings& findings) {
    auto compare = [&](std::string_view rest, std::size_t expected) {
        const auto count = start_up_count(out, rest);
        if (count != expected) {
            findings.fail(fmt::format("the server reported {} for \"{}\" where the file holds {}",
                                      count ? std::to_string(*count) : "nothing", rest, expected));
        }
    };
    compare(" accounts loaded from", disk.accounts->len());
    if (all_stores) {
        compare(" login tokens loaded from", disk.tokens->len());
        compare(" friend relations loaded from", disk.relation_count);
    }
}

// ---------------------------------------------------------------------------------------------
// Accounts

struct KnownAccount {
    std::string name;
    std::string password;
    std::optional<UserId> id;  // learnt at the first check after its creation
    bool checked_password = false;
};

// Verifies the passwords of the accounts not yet verified, a few at a time (Argon2id is slow).
void verify_new_passwords(MemoryAccounts& accounts, std::vector<KnownAccount*>& pending, Findings& findings) {
    constexpr std::size_t kParallel = 8;
    std::vector<std::string> wrong(pending.size());
    for (std::size_t first = 0; first < pending.size(); first += kParallel) {
        std::vector<std::thread> threads;
        for (std::size_t i = first; i < std::min(pending.size(), first + kParallel); ++i) {
            threads.emplace_back([&, i] {
                const auto name = AccountName::parse(pending[i]->name);
                if (!name || !accounts.verify(*name, pending[i]->password)) {
                    wrong[i] = pending[i]->name;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!wrong[i].empty()) {
            findings.fail(fmt::format("account {} does not verify with its password", wrong[i]));
        }
        pending[i]->checked_password = true;
    }
}

// Every confirmed account is there under its first ID; a cut-off creation is there with its
// password or not at all; nothing else is there.
void check_accounts(const OnDisk& disk, std::vector<KnownAccount>& known, std::vector<KnownAccount>& cut_off,
                    CrashStormReport& report, Findings& findings) {
    for (auto& account : cut_off) {
        const auto name = AccountName::parse(account.name);
        if (name && disk.accounts->find_by_name(*name)) {
            ++report.cut_off_done;
            known.push_back(std::move(account));
        }
    }
    cut_off.clear();
    std::vector<KnownAccount*> unverified;
    for (auto& account : known) {
        const auto name = AccountName::parse(account.name);
        const auto found = name ? disk.accounts->find_by_name(*name) : std::nullopt;
        if (!found) {
            findings.fail(fmt::format("confirmed account {} is missing", account.name));
            continue;
        }
        if (found->name.text() != account.name) {
            findings.fail(fmt::format("account {} is stored as {}", account.name, found->name.text()));
        }
        if (account.id && *account.id != found->id) {
            findings.fail(fmt::format("account {} changed its user ID from {} to {}", account.name, *account.id,
                                      found->id));
        }
        account.id = found->id;
        if (!account.checked_password) {
            unverified.push_back(&account);
        }
    }
    verify_new_passwords(*disk.accounts, unverified, findings);
    if (disk.accounts->len() != known.size()) {
        findings.fail(fmt::format("the accounts file holds {} accounts where {} were made", disk.accounts->len(),
                                  known.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Friend relations, as the store's rules change them

enum class FriendChange { Request, Remove, Accept, Block, Unblock };

std::string_view change_name(FriendChange change) {
    switch (change) {
        case FriendChange::Request: return "request";
        case FriendChange::Remove: return "remove";
        case FriendChange::Accept: return "accept";
        case FriendChange::Block: return "block";
        case FriendChange::Unblock: return "unblock";
    }
    return "?";
}

Relation friendship(UserId a, UserId b) { return {RelationKind::Friend, std::min(a, b), std::max(a, b)}; }

void apply_change(RelationSet& set, FriendChange change, UserId me, UserId them) {
    const Standing standing = standing_in(set, me, them);
    switch (change) {
        case FriendChange::Request:
            if (standing.friends || standing.request_sent || standing.blocking) {
                return;
            }
            if (!standing.blocked_by && standing.request_received) {
                set.erase({RelationKind::Request, them, me});
                set.insert(friendship(me, them));
                return;
            }
            set.insert({RelationKind::Request, me, them});
            return;
        case FriendChange::Remove:
            set.erase(friendship(me, them));
            set.erase({RelationKind::Request, me, them});
            set.erase({RelationKind::Request, them, me});
            return;
        case FriendChange::Accept:
            if (standing.blocking || standing.blocked_by || !set.contains({RelationKind::Request, them, me})) {
                return;
            }
            set.erase({RelationKind::Request, them, me});
            set.erase({RelationKind::Request, me, them});
            set.insert(friendship(me, them));
            return;
        case FriendChange::Block:
            set.erase(friendship(me, them));
            set.erase({RelationKind::Request, me, them});
            set.insert({RelationKind::Block, me, them});
            return;
        case FriendChange::Unblock:
            set.erase({RelationKind::Block, me, them});
            return;
    }
}

RelationSet between(const RelationSet& set, UserId x, UserId y) {
    RelationSet pair;
    for (const auto& relation : set) {
        if ((relation.a == x && relation.b == y) || (relation.a == y && relation.b == x)) {
            pair.insert(relation);
        }
    }
    return pair;
}

std::string describe(const RelationSet& set) {
    std::string text = render_relations(set);
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "nothing" : text;
}

// ---------------------------------------------------------------------------------------------
// The lobby storm's client threads

struct PoolUser {
    std::string name;
    std::string password;
    UserId id;
    std::optional<std::string> token;  // the newest one confirmed, while no later login is in doubt
};

struct CutOffFriendChange {
    FriendChange change;
    std::size_t me;
    std::size_t them;
};

struct Worker {
    int index = 0;
    std::vector<IpAddress> addresses;  // [0] for logins, the rest for sign-ups
    std::vector<PoolUser> pool;
    RelationSet model;  // the relations among this worker's pool, as the confirmed changes left them
    std::mt19937_64 random;
    std::uint64_t next_name = 0;

    // One trial's outcome.
    int signups = 0;
    std::vector<KnownAccount> signed_up;
    std::vector<KnownAccount> signup_cut_off;
    std::vector<std::pair<std::string, UserId>> consumed;  // tokens a confirmed token login used up
    std::optional<CutOffFriendChange> friend_cut_off;
    std::uint64_t logins = 0;
    std::uint64_t friend_changes = 0;
    std::uint64_t cut_off = 0;
    std::vector<std::string> problems;
    // The accounts the checks know of when the trial starts, and the companions made in it.
    const std::set<std::string>* known_names = nullptr;
    std::set<std::string> companions;

    void start_trial(const std::set<std::string>& known) {
        known_names = &known;
        companions.clear();
        signups = 0;
        signed_up.clear();
        signup_cut_off.clear();
        consumed.clear();
        friend_cut_off.reset();
        logins = 0;
        friend_changes = 0;
        cut_off = 0;
        problems.clear();
    }

    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); }
    bool chance(int in) { return pick(static_cast<std::size_t>(in)) == 0; }

    std::string fresh_password() {
        static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::string password;
        const std::size_t length = 8 + pick(8);
        for (std::size_t i = 0; i < length; ++i) {
            password += kAlphabet[pick(kAlphabet.size())];
        }
        return password;
    }
    std::string fresh_name() { return fmt::format("s{}n{}", index, next_name++); }

    // Sign-ups are limited to three per address for the life of one server process.
    const IpAddress& signup_address() const {
        return addresses[1 + static_cast<std::size_t>(signups / 3) % (addresses.size() - 1)];
    }
};

class Storm {
public:
    Storm(SocketAddress lobby, const std::atomic<bool>& killing) : lobby_(lobby), killing_(killing) {}

    // Sessions one after another until the kill; returns when the connection is cut.
    void run(Worker& worker) const {
        try {
            while (!killing_.load() && session(worker)) {
            }
        } catch (const std::exception& e) {
            worker.problems.push_back(fmt::format("client thread {} failed: {}", worker.index, e.what()));
        }
    }

    // Signs up the worker's pool and logs each user in once, with no kill.
    bool set_up(Worker& worker, int users) const {
        for (int k = 0; k < users; ++k) {
            PoolUser user{fmt::format("p{}u{}", worker.index, k), worker.fresh_password(), UserId{}, std::nullopt};
            auto client = connect(worker, worker.signup_address());
            if (!client || !client->handshake()) {
                return false;
            }
            const auto reply = client->sign_up(user.name, user.password);
            if (!reply || !reply->code.is_zero()) {
                worker.problems.push_back(fmt::format("setting up: sign-up of {} failed", user.name));
                return false;
            }
            ++worker.signups;
            worker.pool.push_back(std::move(user));
        }
        return true;
    }

private:
    std::optional<LobbyClient> connect(Worker& worker, const IpAddress& from) const {
        auto client = LobbyClient::connect(lobby_, from, milliseconds(0));
        if (!client) {
            lost(worker, fmt::format("cannot connect: {}", client.error().text));
            return std::nullopt;
        }
        return std::move(*client);
    }

    // A connection that ended without the reply: the kill, or else a fault of the server.
    bool lost(Worker& worker, std::string what) const {
        if (!killing_.load()) {
            worker.problems.push_back(fmt::format("client thread {}: {} while the server ran", worker.index, what));
        }
        return false;
    }

    bool session(Worker& worker) const {
        const bool sign_up = worker.chance(4);
        auto client = connect(worker, sign_up ? worker.signup_address() : worker.addresses[0]);
        if (!client) {
            return false;
        }
        if (!client->handshake()) {
            return lost(worker, "handshake cut off");
        }
        if (sign_up && !create_account(worker, *client)) {
            return false;
        }
        const std::size_t me = worker.pick(worker.pool.size());
        if (worker.pool[me].token && worker.chance(8)) {
            return companion_login(worker, *client, worker.pool[me]);
        }
        if (!log_in(worker, *client, me)) {
            return false;
        }
        const auto persona = client->pick_persona(worker.pool[me].name);
        if (!persona) {
            return lost(worker, "persona pick cut off");
        }
        if (!persona->code.is_zero()) {
            worker.problems.push_back(fmt::format("persona pick of {} refused", worker.pool[me].name));
            return true;
        }
        const std::size_t changes = worker.pick(4);
        for (std::size_t i = 0; i < changes && !killing_.load(); ++i) {
            if (!change_friends(worker, *client, me)) {
                return false;
            }
        }
        client->close();
        return true;
    }

    bool create_account(Worker& worker, LobbyClient& client) const {
        KnownAccount account{worker.fresh_name(), worker.fresh_password(), std::nullopt, false};
        const auto reply = client.sign_up(account.name, account.password);
        if (!reply) {
            ++worker.cut_off;
            worker.signup_cut_off.push_back(std::move(account));
            return lost(worker, "sign-up cut off");
        }
        if (!reply->code.is_zero()) {
            worker.problems.push_back(
                fmt::format("sign-up of {} answered with code {}", account.name, reply->code.to_string()));
            return true;
        }
        ++worker.signups;
        worker.signed_up.push_back(std::move(account));
        return true;
    }

    bool log_in(Worker& worker, LobbyClient& client, std::size_t me) const {
        PoolUser& user = worker.pool[me];
        const std::optional<std::string> used = user.token;
        // Until the reply comes, the newest token is in doubt: a token login may have used it up.
        user.token.reset();
        const auto reply = used ? client.log_in_with_token(*used) : client.log_in(user.name, user.password);
        if (!reply) {
            ++worker.cut_off;
            return lost(worker, "login cut off");
        }
        if (!reply->code.is_zero()) {
            worker.problems.push_back(fmt::format("{} login of {} refused with code {}", used ? "token" : "password",
                                                  user.name, reply->code.to_string()));
            return false;
        }
        const auto token = field_of(*reply, "TOKEN");
        if (!token || token->size() != 64) {
            worker.problems.push_back(fmt::format("login of {} brought no token", user.name));
            return false;
        }
        if (used) {
            worker.consumed.emplace_back(*used, user.id);
        }
        user.token = *token;
        ++worker.logins;
        return true;
    }

    // A companion login by the owner's token makes the companion's account on first use.
    bool companion_login(Worker& worker, LobbyClient& client, const PoolUser& owner) const {
        const int player = 2 + static_cast<int>(worker.pick(7));
        const std::string name = fmt::format("{}-{}", owner.name, player);
        const bool known = worker.known_names->contains(name) || worker.companions.contains(name);
        const auto reply = client.log_in_as_companion(*owner.token, player);
        if (!reply) {
            ++worker.cut_off;
            if (!known) {
                worker.signup_cut_off.push_back(KnownAccount{name, "", std::nullopt, true});
            }
            return lost(worker, "companion login cut off");
        }
        if (!reply->code.is_zero() || field_of(*reply, "NAME") != name) {
            worker.problems.push_back(fmt::format("companion login as {} answered with code {} and name {}", name,
                                                  reply->code.to_string(), field_of(*reply, "NAME").value_or("")));
            return false;
        }
        if (!known) {
            worker.companions.insert(name);
            // Nobody knows a companion's password; its account is checked by name and ID.
            worker.signed_up.push_back(KnownAccount{name, "", std::nullopt, true});
        }
        ++worker.logins;
        client.close();
        return true;
    }

    bool change_friends(Worker& worker, LobbyClient& client, std::size_t me) const {
        std::size_t them = worker.pick(worker.pool.size() - 1);
        if (them >= me) {
            ++them;
        }
        static constexpr FriendChange kChanges[] = {FriendChange::Request, FriendChange::Request,
                                                    FriendChange::Request, FriendChange::Accept,
                                                    FriendChange::Accept,  FriendChange::Remove,
                                                    FriendChange::Block,   FriendChange::Unblock};
        const FriendChange change = kChanges[worker.pick(std::size(kChanges))];
        const std::string& name = worker.pool[them].name;
        Fields fields = Fields().with("TAG", "F");
        Tag tag("fflu");
        switch (change) {
            case FriendChange::Request: tag = Tag("fupd"); fields.with("ADD", name); break;
            case FriendChange::Remove: tag = Tag("fupd"); fields.with("DELETE", name); break;
            case FriendChange::Accept: fields.with("ACPT", name); break;
            case FriendChange::Block: fields.with("BLCK", name); break;
            case FriendChange::Unblock: fields.with("UBLK", name); break;
        }
        worker.friend_cut_off = CutOffFriendChange{change, me, them};
        const auto reply = client.request(tag, fields);
        if (!reply) {
            ++worker.cut_off;
            return lost(worker, fmt::format("{} cut off", change_name(change)));
        }
        worker.friend_cut_off.reset();
        if (!reply->code.is_zero()) {
            worker.problems.push_back(fmt::format("{} by {} of {} answered with code {}", change_name(change),
                                                  worker.pool[me].name, name, reply->code.to_string()));
            return false;
        }
        apply_change(worker.model, change, worker.pool[me].id, worker.pool[them].id);
        ++worker.friend_changes;
        return true;
    }

    SocketAddress lobby_;
    const std::atomic<bool>& killing_;
};

// The newest confirmed token of each user still logs in; tokens that confirmed logins used up
// are gone; no decoy line became state.
void check_tokens(const OnDisk& disk, const std::vector<Worker>& workers, Findings& findings) {
    const auto now = unix_now();
    for (const auto& worker : workers) {
        for (const auto& user : worker.pool) {
            if (!user.token) {
                continue;
            }
            const auto token = LoginToken::from_hex(*user.token);
            if (!token || disk.tokens->owner(*token, now) != user.id) {
                findings.fail(fmt::format("the newest confirmed token of {} is not in the tokens file", user.name));
            }
        }
        for (const auto& [used, id] : worker.consumed) {
            const auto token = LoginToken::from_hex(used);
            if (token && disk.tokens->owner(*token, now)) {
                findings.fail(fmt::format("a token that a confirmed login of user {} used up is back", id));
            }
        }
    }
    if (disk.tokens_text.find(kDecoyTokenHash) != std::string::npos) {
        findings.fail("the decoy line of a temporary tokens file became state");
    }
}

// The relations are exactly the confirmed changes' result; a cut-off change is wholly done or
// not at all. The worker's model then adopts what is on disk.
void check_relations(const OnDisk& disk, std::vector<Worker>& workers, CrashStormReport& report,
                     Findings& findings) {
    RelationSet accounted;
    for (auto& worker : workers) {
        std::set<UserId> ids;
        for (const auto& user : worker.pool) {
            ids.insert(user.id);
        }
        RelationSet actual;
        for (const auto& relation : disk.relations) {
            if (ids.contains(relation.a) && ids.contains(relation.b)) {
                actual.insert(relation);
            }
        }
        accounted.insert(actual.begin(), actual.end());
        std::optional<std::pair<UserId, UserId>> doubtful;
        if (const auto& cut = worker.friend_cut_off) {
            const UserId me = worker.pool[cut->me].id;
            const UserId them = worker.pool[cut->them].id;
            RelationSet after = worker.model;
            apply_change(after, cut->change, me, them);
            const auto now_there = between(actual, me, them);
            if (now_there == between(after, me, them) && after != worker.model) {
                ++report.cut_off_done;
            } else if (now_there != between(worker.model, me, them)) {
                findings.fail(fmt::format("after a cut-off {} by {} of {}, {} stands between them (before: {}, after: {})",
                                          change_name(cut->change), worker.pool[cut->me].name,
                                          worker.pool[cut->them].name, describe(now_there),
                                          describe(between(worker.model, me, them)), describe(between(after, me, them))));
            }
            doubtful = std::pair{me, them};
        }
        for (const auto& user : worker.pool) {
            for (const auto& other : worker.pool) {
                const bool in_doubt = doubtful && ((user.id == doubtful->first && other.id == doubtful->second) ||
                                                   (user.id == doubtful->second && other.id == doubtful->first));
                if (user.id >= other.id || in_doubt) {
                    continue;
                }
                const auto expected = between(worker.model, user.id, other.id);
                const auto found = between(actual, user.id, other.id);
                if (expected != found) {
                    findings.fail(fmt::format("between {} and {} the file holds {} where confirmed changes left {}",
                                              user.name, other.name, describe(found), describe(expected)));
                }
            }
        }
        worker.model = std::move(actual);
        worker.friend_cut_off.reset();
    }
    for (const auto& relation : disk.relations) {
        if (!accounted.contains(relation)) {
            findings.fail(fmt::format("the friends file holds a relation nobody made: {}",
                                      describe(RelationSet{relation})));
        }
    }
}

// The checks after a kill, before the restart; what is on disk, when it loads.
std::optional<OnDisk> check_after_kill(const std::filesystem::path& dir, std::vector<KnownAccount>& known,
                           std::vector<KnownAccount>& cut_off, std::vector<Worker>* workers, CrashStormReport& report,
                           Findings& findings) {
    report.stale_temporary_files += temporary_files(dir).size();
    auto disk = load_on_disk(dir);
    if (!disk) {
        findings.fail(fmt::format("the state files do not load: {}", disk.error()));
        return std::nullopt;
    }
    for (const auto& file : {kAccountsFile, kTokensFile, kFriendsFile}) {
        check_private(dir / file, findings);
    }
    check_accounts(*disk, known, cut_off, report, findings);
    if (workers) {
        check_tokens(*disk, *workers, findings);
        check_relations(*disk, *workers, report, findings);
    }
    return std::move(*disk);
}

// Restarts the server on the files; nothing when it does not start.
std::unique_ptr<ServerProcess> restart(const CrashStormOptions& options, const std::filesystem::path& dir,
                                       const OnDisk& disk, bool all_stores, Findings& findings) {
    auto server = start_server(options, dir);
    if (!wait_started(*server)) {
        findings.fail(fmt::format("the server did not start again: {}", server->err()));
        return nullptr;
    }
    check_start_up_counts(server->out(), disk, all_stores, findings);
    return server;
}

milliseconds storm_length(const CrashStormOptions& options, std::mt19937_64& random) {
    return milliseconds(std::uniform_int_distribution<std::int64_t>(options.storm_min.count(),
                                                                    options.storm_max.count())(random));
}

std::vector<Worker> make_workers(const CrashStormOptions& options) {
    std::vector<Worker> workers(static_cast<std::size_t>(options.threads));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        workers[i].index = static_cast<int>(i);
        workers[i].random.seed(options.seed * 1000003 + i);
    }
    for (std::size_t i = 0; i < options.clients.size(); ++i) {
        workers[i % workers.size()].addresses.push_back(options.clients[i]);
    }
    return workers;
}

void collect(std::vector<Worker>& workers, std::vector<KnownAccount>& known, std::vector<KnownAccount>& cut_off,
             CrashStormReport& report, Findings& findings) {
    for (auto& worker : workers) {
        for (auto& problem : worker.problems) {
            findings.fail(std::move(problem));
        }
        known.insert(known.end(), worker.signed_up.begin(), worker.signed_up.end());
        cut_off.insert(cut_off.end(), worker.signup_cut_off.begin(), worker.signup_cut_off.end());
        report.accounts += worker.signed_up.size();
        report.logins += worker.logins;
        report.friend_changes += worker.friend_changes;
        report.cut_off += worker.cut_off;
    }
}

bool valid_options(const CrashStormOptions& options, Findings& findings) {
    if (options.threads < 1 || options.users_per_thread < 2 ||
        options.clients.size() < 2 * static_cast<std::size_t>(options.threads) ||
        options.storm_min > options.storm_max) {
        findings.fail("bad options: at least one thread, two users and two client addresses per thread");
        return false;
    }
    return true;
}

}  // namespace

CrashStormReport run_lobby_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    Findings findings(report, options.progress);
    if (!valid_options(options, findings)) {
        return report;
    }
    const auto began = SteadyClock::now();
    TempDir dir;
    std::mt19937_64 random(options.seed);
    auto workers = make_workers(options);
    std::vector<KnownAccount> known;
    std::vector<KnownAccount> cut_off;
    const SocketAddress lobby{options.server, kLobbyPort};
    std::atomic<bool> killing{false};
    const Storm storm(lobby, killing);

    // The pools: accounts that log in and befriend each other, confirmed before the first kill.
    {
        auto server = start_server(options, dir.path());
        if (!wait_started(*server) || server->out().find(fmt::format(":{}\n", kLobbyPort)) == std::string::npos) {
            findings.fail(fmt::format("the server did not start with its lobby: {}{}", server->out(), server->err()));
            return report;
        }
        std::vector<std::thread> threads;
        for (auto& worker : workers) {
            threads.emplace_back([&] { storm.set_up(worker, options.users_per_thread); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        server->kill_now(SIGKILL);
        for (auto& worker : workers) {
            for (auto& problem : worker.problems) {
                findings.fail(std::move(problem));
            }
            for (const auto& user : worker.pool) {
                known.push_back(KnownAccount{user.name, user.password, std::nullopt, false});
            }
        }
        if (report.failures > 0) {
            return report;
        }
        auto accounts = MemoryAccounts::open(dir.path() / kAccountsFile);
        if (!accounts) {
            findings.fail(accounts.error());
            return report;
        }
        for (auto& worker : workers) {
            for (auto& user : worker.pool) {
                user.id = (*accounts)->find_by_name(*AccountName::parse(user.name)).value().id;
            }
        }
    }

    for (int trial = 0; trial <= options.trials; ++trial) {
        if (options.after_kill) {
            options.after_kill(dir.path(), trial);
        }
        const auto disk = check_after_kill(dir.path(), known, cut_off, &workers, report, findings);
        if (!disk) {
            break;
        }
        const bool decoys = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        if (decoys) {
            report.planted_temporary_files += plant_decoys(dir.path(), true);
        }
        auto server = restart(options, dir.path(), *disk, true, findings);
        if (!server || trial == options.trials) {
            break;  // the last start only shows that the files load
        }
        std::set<std::string> known_names;
        for (const auto& account : known) {
            known_names.insert(account.name);
        }
        for (auto& worker : workers) {
            worker.start_trial(known_names);
        }
        killing = false;
        std::vector<std::thread> threads;
        for (auto& worker : workers) {
            threads.emplace_back([&] { storm.run(worker); });
        }
        std::this_thread::sleep_for(storm_length(options, random));
        killing = true;
        server->kill_now(SIGKILL);
        for (auto& thread : threads) {
            thread.join();
        }
        collect(workers, known, cut_off, report, findings);
        ++report.trials;
        if (report.trials % 100 == 0) {
            report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
            findings.note(summary(report));
        }
    }
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

CrashStormReport run_add_account_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    Findings findings(report, options.progress);
    const auto began = SteadyClock::now();
    TempDir dir;
    std::mt19937_64 random(options.seed);
    Worker namer;
    namer.random.seed(options.seed + 1);
    std::vector<KnownAccount> known;
    std::vector<KnownAccount> cut_off;

    for (int trial = 0; trial <= options.trials; ++trial) {
        if (options.after_kill) {
            options.after_kill(dir.path(), trial);
        }
        const auto disk = check_after_kill(dir.path(), known, cut_off, nullptr, report, findings);
        if (!disk) {
            break;
        }
        if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
            report.planted_temporary_files += plant_decoys(dir.path(), false);
        }
        auto server = restart(options, dir.path(), *disk, false, findings);
        if (!server) {
            break;
        }
        server->kill_now(SIGKILL);
        if (trial == options.trials) {
            break;
        }
        // One add-account after another (two at once would overwrite each other's file), the
        // one running at the deadline killed.
        const auto deadline = SteadyClock::now() + storm_length(options, random);
        while (SteadyClock::now() < deadline) {
            KnownAccount account{fmt::format("cmd{}", namer.next_name++), namer.fresh_password(), std::nullopt, false};
            ServerProcess command({"add-account", account.name}, dir.path(), account.password + "\n");
            const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
            const auto outcome = command.wait(std::max(left, milliseconds(1)));
            if (outcome.status == -1) {
                ++report.cut_off;
                cut_off.push_back(std::move(account));
                break;
            }
            const auto expected = fmt::format("account {} (user ID ", account.name);
            if (outcome.status != 0 || !outcome.out.starts_with(expected)) {
                findings.fail(fmt::format("add-account {} ended with {}: {}{}", account.name, outcome.status,
                                          outcome.out, outcome.err));
                continue;
            }
            account.id = UserId::parse(outcome.out.substr(expected.size(), outcome.out.find(')') - expected.size()));
            ++report.accounts;
            known.push_back(std::move(account));
        }
        ++report.trials;
        if (report.trials % 100 == 0) {
            report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
            findings.note(summary(report));
        }
    }
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

std::string summary(const CrashStormReport& report) {
    return fmt::format(
        "trials {} failures {} | confirmed: accounts {} logins {} friend changes {} | cut off {} ({} found done) | "
        "stale .tmp {} planted .tmp {} | {:.1f} s",
        report.trials, report.failures, report.accounts, report.logins, report.friend_changes, report.cut_off,
        report.cut_off_done, report.stale_temporary_files, report.planted_temporary_files,
        static_cast<double>(report.elapsed.count()) / 1000.0);
}

}  // namespace testing_support

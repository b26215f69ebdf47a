/*
 * Kills a server process with SIGKILL again and again while it changes its state files, and checks
 * after each kill that the files hold exactly what was confirmed. In the lobby run one Worker per
 * thread drives sessions through a shared Storm and records confirmed and cut-off changes; the
 * other run kills add-account commands instead. Each pass reads the files, compares them with the
 * records, perhaps plants decoys, restarts the server, lets changes run and kills again. After a
 * check the records adopt what is on disk, so that one fault is not reported again in each later
 * trial. A Worker belongs to its client thread during a storm and to the coordinating thread after
 * the join, so just the kill flag and the confirmation counters are atomic.
 */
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
#include <tuple>

#include <fmt/format.h>

#include <argon2.h>
#include <blake2.h>

#include "client/lobby_client.hpp"
#include "support/process.hpp"
#include "user_id.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kLobbyPort = 10901;
// Limits the stored failure texts; the failure count itself goes on past it.
constexpr std::size_t kFailuresKept = 20;
constexpr auto kStartWait = std::chrono::seconds(20);

const std::filesystem::path kAccountsFile = "accounts.txt";
const std::filesystem::path kTokensFile = "login-tokens.txt";
const std::filesystem::path kTokensJournal = "login-tokens.journal";
const std::filesystem::path kFriendsFile = "friends.txt";

// Decoys planted in temporary files before a restart: a server that took a temporary file for
// state, or kept a decoy's line when it next wrote the file, would show one of these.
constexpr std::string_view kDecoyName = "zzdecoy";
// A loaded decoy shows up in several ways: the account and the relation as entries nobody made,
// the token by its digest in the file text, and each of them in the start-up counts.
constexpr std::uint32_t kDecoyId = 2000000000;
const std::string kDecoyTokenHash(64, 'd');
const std::string kDecoyRelationLine = fmt::format("block {} {}\n", kDecoyId, kDecoyId + 1);

// What the server writes: one Argon2id cost, tokens valid for 30 days, four a user at most.
constexpr std::string_view kHashPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
constexpr std::uint64_t kTokenLifetime = 2592000;
constexpr std::size_t kTokensPerUser = 4;

// Token expiries are wall-clock seconds, hence the system clock here, while waits and deadlines
// use the steady clock.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Collects failed checks and counts.
class Findings {
public:
    // Keeps references, so the report and the progress function must outlive this object. There is
    // no lock: client threads put their problems into their Worker, and the coordinating thread
    // passes them on after joining.
    explicit Findings(CrashStormReport& report, const std::function<void(std::string_view)>& progress)
        : report_(report), progress_(progress) {}

    // Counts the failure, announces it if there is a progress function, and stores the text while
    // there is room. The move comes last because the announcement still needs the text.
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
        // The line end is part of the search, so a line still being written does not count. Output
        // is looked at before the process state, so a server that printed the line and then ended
        // still counts as started.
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

// Starts the server on the directory whose state files the checks read, so each restart meets what
// the last kill left.
std::unique_ptr<ServerProcess> start_server(const CrashStormOptions& options, const std::filesystem::path& dir) {
    return std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--bind", options.server.to_string()},
                                           dir);
}

// ---------------------------------------------------------------------------------------------
// What is on disk after a kill

// The state files as the storm's own checker reads them: the formats the server must write,
// parsed here strictly and without any of the server's code, so that a fault shared by the
// server's writer and its loader cannot hide behind their agreement.

enum class RelationKind { Friend, Request, Block };

// The defaulted comparison goes by kind, then a, then b, in the order of declaration. Reordering
// these fields or the enumerators would change what read_relations accepts as sorted. A friendship
// has the smaller ID in a; requests and blocks point from a to b.
struct Relation {
    RelationKind kind;
    UserId a;
    UserId b;
    auto operator<=>(const Relation&) const = default;
};
using RelationSet = std::set<Relation>;  // the file's order: kind, then a, then b

struct StoredAccount {
    std::string name;
    UserId id;
    std::string hash;
    std::optional<std::pair<UserId, int>> companion;  // owner and player number
};

// Expiry and order together decide which of a user's tokens the store pushes out first; order
// breaks ties between equal expiries.
struct StoredToken {
    UserId user;
    std::uint64_t expiry = 0;
    std::size_t order = 0;  // the order in which the store loads it
};

// One strict reading of all state files, taken while no server runs. The raw token text is kept
// beside the parsed tokens, so that a decoy can be found even in a journal line whose token a
// later line removed.
struct OnDisk {
    std::map<std::string, StoredAccount> accounts;  // by the name in lower case
    std::map<std::string, StoredToken> tokens;      // by the digest's hex digits
    RelationSet relations;
    std::string tokens_text;
    std::size_t tokens_already_held = 0;  // journal lines the snapshot held already

    const StoredAccount* account(std::string_view name) const;
};

// Folds ASCII letters alone and ignores the locale. Accounts are keyed by this form, so "Bob" and
// "bob" are the same account.
std::string lower_case(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

const StoredAccount* OnDisk::account(std::string_view name) const {
    const auto it = accounts.find(lower_case(name));
    return it == accounts.end() ? nullptr : &it->second;
}

// Gives at least one piece and keeps empty ones, so a doubled space raises the field count and the
// strict readers refuse the line. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto end = text.find(at);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(end + 1);
    }
}

// Decimal digits as the server writes them: no sign, no leading zero, at most `largest`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t largest) {
    // The largest 64-bit number has 20 digits, so a longer text cannot fit. A lone "0" passes,
    // while "07" is refused.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (c < '0' || c > '9' || value > (largest - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Zero is refused here, so an ID read from a file is a real one and differs from an unset value.
std::optional<UserId> user_id(std::string_view text) {
    const auto value = decimal(text, UserId::kMax);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return UserId{static_cast<std::uint32_t>(*value)};
}

bool valid_name(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() < 3 || name.size() > 16 || !letter(name[0])) {
        return false;
    }
    return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// A 32-byte digest has exactly one spelling in 64 lower-case digits, which lets digests be
// compared and sorted as plain text.
bool lower_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file's lines: every one ends in "\n", none is empty. A missing file has none.
std::expected<std::vector<std::string_view>, std::string> lines_of(const std::string& text) {
    // The returned views point into the text, so callers keep it alive while they use the lines.
    if (text.empty()) {
        return std::vector<std::string_view>{};
    }
    // A file cut off in the middle of a line is caught here instead of being read as a shorter
    // value.
    if (!text.ends_with('\n')) {
        return std::unexpected("the last line has no line end");
    }
    // The final line end goes first, or split would add an empty piece after it: "a\nb\n" becomes
    // "a\nb" and gives two lines. A file of just "\n" gives one empty line and is refused below.
    auto lines = split(std::string_view(text).substr(0, text.size() - 1), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            return std::unexpected(fmt::format("line {} is empty", i + 1));
        }
    }
    return lines;
}

// Adds accounts to disk line by line and stops at the first bad line, so on an error disk holds
// the lines before it. read_on_disk then returns the error and drops the partial result.
std::expected<void, std::string> read_accounts(const std::string& text, OnDisk& disk) {
    auto lines = lines_of(text);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    std::set<UserId> ids;
    std::string previous_key;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto problem = [&](std::string_view what) { return std::unexpected(fmt::format("line {}: {}", n + 1, what)); };
        const auto fields = split((*lines)[n], ' ');
        if (fields.size() != 3 && fields.size() != 4) {
            return problem("not NAME ID HASH [companion=OWNER/PLAYER]");
        }
        StoredAccount account{std::string(fields[0]), UserId{}, std::string(fields[2]), std::nullopt};
        const auto id = user_id(fields[1]);
        if (!valid_name(account.name) || !id || !account.hash.starts_with(kHashPrefix)) {
            return problem("bad name, user ID or hash");
        }
        account.id = *id;
        if (fields.size() == 4) {
            // Without the prefix the link stays empty, so owner and player both stay unset and the
            // line is refused with the same message as a malformed link.
            const auto link = fields[3].starts_with("companion=") ? split(fields[3].substr(10), '/')
                                                                   : std::vector<std::string_view>{};
            const auto owner = link.size() == 2 ? user_id(link[0]) : std::nullopt;
            const auto player = link.size() == 2 ? decimal(link[1], 8) : std::nullopt;
            if (!owner || !player || *player < 2) {
                return problem("bad companion field");
            }
            account.companion = std::pair{*owner, static_cast<int>(*player)};
        }
        std::string key = lower_case(account.name);
        // One comparison catches both an unsorted line and a repeated name, since an equal key
        // also fails. Keys are in lower case, so "Bob" followed by "bob" is a duplicate. The empty
        // starting key sorts before any valid name.
        if (key <= previous_key) {
            return problem("not after the line before it (unsorted or a duplicate name)");
        }
        // Names are unique by the sort check, but IDs come in any order and need a set of their
        // own.
        if (!ids.insert(account.id).second) {
            return problem("duplicate user ID");
        }
        previous_key = key;
        disk.accounts.emplace(std::move(key), std::move(account));
    }
    return {};
}

// Converts the result of read_token_files, which also handles the journal and counts the lines the
// snapshot held already.
std::expected<void, std::string> read_tokens(const std::string& snapshot, const std::string& journal,
                                             OnDisk& disk) {
    auto tokens = read_token_files(snapshot, journal, &disk.tokens_already_held);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    for (const auto& [digest, token] : *tokens) {
        disk.tokens.emplace(digest, StoredToken{UserId{token.user}, token.expiry, token.order});
    }
    return {};
}

std::expected<void, std::string> read_relations(const std::string& text, OnDisk& disk) {
    auto lines = lines_of(text);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    std::optional<Relation> previous;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        static const std::map<std::string_view, RelationKind> kKinds = {
            {"friend", RelationKind::Friend}, {"request", RelationKind::Request}, {"block", RelationKind::Block}};
        const auto fields = split((*lines)[n], ' ');
        // Each field is looked at only when there are exactly three, so a short line gives unset
        // values and is refused below without reading past its end.
        const auto kind = fields.size() == 3 ? kKinds.find(fields[0]) : kKinds.end();
        const auto a = fields.size() == 3 ? user_id(fields[1]) : std::nullopt;
        const auto b = fields.size() == 3 ? user_id(fields[2]) : std::nullopt;
        if (kind == kKinds.end() || !a || !b) {
            return std::unexpected(fmt::format("line {}: not a relation as the server writes one", n + 1));
        }
        const Relation relation{kind->second, a.value(), b.value()};
        // Nobody stands in a relation to themselves. A friendship is written once with the smaller
        // ID first, so "friend 9 4" is refused, whereas "request 9 4" and "request 4 9" are
        // different relations.
        if (relation.a == relation.b || (relation.kind == RelationKind::Friend && relation.a > relation.b)) {
            return std::unexpected(fmt::format("line {}: not a relation as the server writes one", n + 1));
        }
        // Strictly ascending order also rules out a repeated relation, so the set below loses
        // nothing.
        if (previous && relation <= *previous) {
            return std::unexpected(fmt::format("line {}: not after the line before it", n + 1));
        }
        previous = relation;
        disk.relations.insert(relation);
    }
    return {};
}

// Reads the files one after another and returns the first error with the file's name. No server
// may be running on the directory, or the files could change between the reads.
std::expected<OnDisk, std::string> read_on_disk(const std::filesystem::path& dir) {
    OnDisk disk;
    const std::pair<std::filesystem::path, std::expected<void, std::string> (*)(const std::string&, OnDisk&)> files[] = {
        {kAccountsFile, read_accounts}, {kFriendsFile, read_relations}};
    for (const auto& [file, reader] : files) {
        const std::string text = read_file(dir / file);
        // Everything the server writes to these files is ASCII.
        if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            return std::unexpected(fmt::format("{}: not ASCII", file.string()));
        }
        if (auto read = reader(text, disk); !read) {
            return std::unexpected(fmt::format("{}: {}", file.string(), read.error()));
        }
    }
    const std::string snapshot = read_file(dir / kTokensFile);
    const std::string journal = read_file(dir / kTokensJournal);
    if (auto read = read_tokens(snapshot, journal, disk); !read) {
        return std::unexpected(read.error());
    }
    // Both texts are needed, since a decoy could have been carried into the snapshot or into the
    // journal.
    disk.tokens_text = snapshot + journal;
    return disk;
}

// Writes relations in the format of the friends file. The names are indexed by the enumerator's
// value and must stay in the same order as RelationKind.
std::string render(const RelationSet& set) {
    static constexpr std::string_view kNames[] = {"friend", "request", "block"};
    std::string text;
    for (const auto& relation : set) {
        text += fmt::format("{} {} {}\n", kNames[static_cast<int>(relation.kind)], relation.a, relation.b);
    }
    return text;
}

// The files hold digests where the server hands out tokens. This decodes the token's 64 hex digits
// into 32 bytes, hashes them with unkeyed BLAKE2s and writes the digest in lower-case hex, so that
// a token given to a client can be found in the files.
std::string digest_of(std::string_view token_hex) {
    std::array<std::uint8_t, 32> bytes{};
    // Stops at the end of a short token and leaves the remaining bytes zero. std::stoi throws on
    // text that is not hex; in a client thread Storm::run turns that into a recorded problem.
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < token_hex.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(token_hex.substr(2 * i, 2)), nullptr, 16));
    }
    std::array<std::uint8_t, 32> digest{};
    blake2s(digest.data(), bytes.data(), nullptr, digest.size(), bytes.size(), 0);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// The salt and cost parameters come out of the encoded hash itself, so the password is all that
// has to be supplied.
bool password_matches(const std::string& hash, const std::string& password) {
    return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Replaces the extension: accounts.txt gives accounts.tmp. The tokens snapshot and its journal
// would both give login-tokens.tmp; the callers pass the snapshot's name.
std::filesystem::path temporary_of(const std::filesystem::path& file) {
    auto temporary = file;
    temporary.replace_extension("tmp");
    return temporary;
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
    // Compares the nine permission bits alone, leaving out the file type. Any access for group or
    // others, or a missing owner bit, is a failure.
    if ((info.st_mode & 0777) != 0600) {
        findings.fail(fmt::format("{} has mode {:o}, not 600", file.filename().string(), info.st_mode & 0777));
    }
}

// Writes a decoy beside each state file: its current text plus one line that must never become
// state. Mode 0644, so that a server reusing the file must make it private again.
std::uint64_t plant_decoys(const std::filesystem::path& dir, bool with_tokens_and_friends) {
    std::uint64_t planted = 0;
    auto plant = [&](const std::filesystem::path& file, const std::string& line) {
        const auto tmp = temporary_of(dir / file);
        {
            // The inner block closes the stream, and so flushes it, before the mode is set and
            // before the server is started on the file.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << read_file(dir / file) << line;
        }
        std::filesystem::permissions(tmp, std::filesystem::perms(0644));
        ++planted;
    };
    const std::string accounts = read_file(dir / kAccountsFile);
    // Borrows the hash of an existing account, so that the decoy line has the format of a real
    // one. While no account exists, no accounts decoy is planted or counted.
    const auto hash_start = accounts.find(" $argon2id$");
    if (hash_start != std::string::npos) {
        // A hash ends at a space when a companion field follows it and at the line end otherwise.
        const auto hash_end = accounts.find_first_of(" \n", hash_start + 1);
        // The storms' own names begin with p, s or cmd, so the decoy's name sorts after all of
        // them and the decoy file stays in order.
        plant(kAccountsFile, fmt::format("{} {} {}\n", kDecoyName, kDecoyId,
                                         accounts.substr(hash_start + 1, hash_end - hash_start - 1)));
    }
    if (with_tokens_and_friends) {
        // Expires a day from now, so that the server could not drop the line merely for being out
        // of date.
        plant(kTokensFile, fmt::format("{} 1 {}\n", kDecoyTokenHash, unix_now() + 86400));
        plant(kFriendsFile, kDecoyRelationLine);
    }
    return planted;
}

// Compares the start-up counts with what the storm's own reading found in the same files.
void check_start_up_counts(const std::string& out, const OnDisk& disk, bool all_stores, Findings& findings) {
    // The expected text begins with a space because start_up_count reads the digits directly
    // before it.
    auto compare = [&](std::string_view rest, std::size_t expected) {
        const auto count = start_up_count(out, rest);
        // A count the server did not print is an empty optional, which differs from any number, so
        // a missing line fails even where the file holds nothing.
        if (count != expected) {
            findings.fail(fmt::format("the server reported {} for \"{}\" where the file holds {}",
                                      count ? std::to_string(*count) : "nothing", rest, expected));
        }
    };
    compare(" accounts loaded from", disk.accounts.size());
    if (all_stores) {
        compare(" login tokens loaded from", disk.tokens.size());
        compare(" friend relations loaded from", disk.relations.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Accounts

struct KnownAccount {
    // An account the files must hold from now on. Its name keeps the exact case, which is compared
    // with the stored one although the lookup ignores case.
    std::string name;
    std::string password;
    std::optional<UserId> id;  // learnt at the first check after its creation
    // Set from the start for companions, which keeps them out of the password check.
    bool checked_password = false;
    // A companion's owner (by name) and player number; its password nobody knows.
    std::optional<std::pair<std::string, int>> companion_of;
};

// Verifies the passwords of the accounts not yet verified, a few at a time (Argon2id is slow).
void verify_new_passwords(const OnDisk& disk, std::vector<KnownAccount*>& pending, Findings& findings) {
    // Works in batches, so 20 pending accounts are verified as 8, 8 and 4. Each batch is joined
    // before the next one starts.
    constexpr std::size_t kParallel = 8;
    std::vector<std::string> wrong(pending.size());
    for (std::size_t first = 0; first < pending.size(); first += kParallel) {
        std::vector<std::thread> threads;
        for (std::size_t i = first; i < std::min(pending.size(), first + kParallel); ++i) {
            // The index is copied because the loop changes it while threads run. Each thread
            // writes just its own element of wrong and otherwise reads, so no lock is needed.
            threads.emplace_back([&, i] {
                const StoredAccount* stored = disk.account(pending[i]->name);
                if (!stored || !password_matches(stored->hash, pending[i]->password)) {
                    wrong[i] = pending[i]->name;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Failures are reported here, after all joins, because Findings may be used by one thread
    // alone.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!wrong[i].empty()) {
            findings.fail(fmt::format("account {} does not verify with its password", wrong[i]));
        }
        // Marked even after a mismatch, so that a wrong password is reported once and not after
        // each further kill.
        pending[i]->checked_password = true;
    }
}

// Every confirmed account is there under its first ID; a cut-off creation is there with its
// password or not at all; nothing else is there. A companion is linked to its owner's ID and
// its player number, an ordinary account to nobody.
void check_accounts(const OnDisk& disk, std::vector<KnownAccount>& known, std::vector<KnownAccount>& cut_off,
                    CrashStormReport& report, Findings& findings) {
    // A creation without a reply may have gone either way. If the account is there, it becomes a
    // known account and must survive each later kill; if not, it is forgotten.
    for (auto& account : cut_off) {
        if (disk.account(account.name)) {
            ++report.cut_off_done;
            known.push_back(std::move(account));
        }
    }
    cut_off.clear();
    // Holds pointers into known. They stay valid because known gets no more elements after the
    // loop above.
    std::vector<KnownAccount*> unverified;
    for (auto& account : known) {
        const StoredAccount* found = disk.account(account.name);
        if (!found) {
            findings.fail(fmt::format("confirmed account {} is missing", account.name));
            continue;
        }
        if (found->name != account.name) {
            findings.fail(fmt::format("account {} is stored as {}", account.name, found->name));
        }
        // The ID is compared with the one learnt earlier and then replaced by the stored one, so a
        // change is reported at the check that first sees it. An add-account ID was printed by the
        // command, so it is compared at the very first check.
        if (account.id && *account.id != found->id) {
            findings.fail(fmt::format("account {} changed its user ID from {} to {}", account.name, *account.id,
                                      found->id));
        }
        account.id = found->id;
        if (account.companion_of) {
            const StoredAccount* owner = disk.account(account.companion_of->first);
            // Without its owner there is nothing to expect. The test below asks for a stored link
            // first, so a missing owner together with a missing link does not pass as two equal
            // empty values.
            const auto expected = owner ? std::optional(std::pair{owner->id, account.companion_of->second}) : std::nullopt;
            if (!found->companion || found->companion != expected) {
                findings.fail(fmt::format("companion {} is not linked to {} as player {}", account.name,
                                          account.companion_of->first, account.companion_of->second));
            }
        } else if (found->companion) {
            findings.fail(fmt::format("ordinary account {} is stored as a companion", account.name));
        }
        if (!account.checked_password) {
            unverified.push_back(&account);
        }
    }
    verify_new_passwords(disk, unverified, findings);
    // Once each known account has been found, equal totals mean that the file holds no others. A
    // loaded decoy or a refused sign-up that was stored anyway would show here.
    if (disk.accounts.size() != known.size()) {
        findings.fail(fmt::format("the accounts file holds {} accounts where {} were made", disk.accounts.size(),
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

// Brings a pair into the order the file uses, so that looking up a friendship from either side
// finds the same entry.
Relation friendship(UserId a, UserId b) { return {RelationKind::Friend, std::min(a, b), std::max(a, b)}; }

// Where I stand with them, by the store's rules (a request from someone I block is hidden).
struct Standing {
    bool friends;
    bool request_sent;
    bool request_received;
    bool blocking;
    bool blocked_by;
};

// Friendship is symmetric; requests and blocks are looked up once in each direction.
Standing standing_of(const RelationSet& set, UserId me, UserId them) {
    const bool blocking = set.contains({RelationKind::Block, me, them});
    return Standing{set.contains(friendship(me, them)), set.contains({RelationKind::Request, me, them}),
                    !blocking && set.contains({RelationKind::Request, them, me}), blocking,
                    set.contains({RelationKind::Block, them, me})};
}

// Replays one confirmed change on a model of the relations, with "me" as the user who asked for
// it. Changes that the rules make no-ops return without touching the set, which check_relations
// relies on when it asks whether a cut-off change would have altered anything.
void apply_change(RelationSet& set, FriendChange change, UserId me, UserId them) {
    const Standing standing = standing_of(set, me, them);
    switch (change) {
        case FriendChange::Request:
            if (standing.friends || standing.request_sent || standing.blocking) {
                return;
            }
            // Two requests that meet become a friendship: with "request 5 3" present, a request by
            // 3 to 5 leaves "friend 3 5" and no request. If they block me, my request is just
            // recorded.
            if (!standing.blocked_by && standing.request_received) {
                set.erase({RelationKind::Request, them, me});
                set.insert(friendship(me, them));
                return;
            }
            set.insert({RelationKind::Request, me, them});
            return;
        case FriendChange::Remove:
            // Ends the friendship and drops requests in both directions, but leaves blocks alone.
            set.erase(friendship(me, them));
            set.erase({RelationKind::Request, me, them});
            set.erase({RelationKind::Request, them, me});
            return;
        case FriendChange::Accept:
            // Accepting needs a request from them and no block on either side. A request of mine
            // in the other direction goes as well, so a friendship is not left beside an open
            // request.
            if (standing.blocking || standing.blocked_by || !set.contains({RelationKind::Request, them, me})) {
                return;
            }
            set.erase({RelationKind::Request, them, me});
            set.erase({RelationKind::Request, me, them});
            set.insert(friendship(me, them));
            return;
        case FriendChange::Block:
            // Their request to me stays in the set and is merely hidden by the block: if 7 asked 3
            // and 3 blocks 7, "request 7 3" remains and counts as received again once 3 unblocks.
            set.erase(friendship(me, them));
            set.erase({RelationKind::Request, me, them});
            set.insert({RelationKind::Block, me, them});
            return;
        case FriendChange::Unblock:
            set.erase({RelationKind::Block, me, them});
            return;
    }
}

// Picks out all that stands between two users in either direction, so a pair can be compared as a
// whole, such as a block together with a hidden request.
RelationSet between(const RelationSet& set, UserId x, UserId y) {
    RelationSet pair;
    for (const auto& relation : set) {
        if ((relation.a == x && relation.b == y) || (relation.a == y && relation.b == x)) {
            pair.insert(relation);
        }
    }
    return pair;
}

// Puts a set on one line for a failure message and names an empty set, which would otherwise leave
// a gap in the sentence.
std::string describe(const RelationSet& set) {
    std::string text = render(set);
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "nothing" : text;
}

// ---------------------------------------------------------------------------------------------
// The lobby storm's client threads

struct PoolUser {
    std::string name;
    std::string password;
    // Unset until the first reading of the accounts file after setting up, since IDs are taken
    // from there.
    UserId id;
};

// What happened to one user's login tokens (pool users and companions alike). The store keeps
// at most four a user and pushes out the earliest-expiring first (on equal expiries the one it
// loaded or issued first, and it loads in the file's order).
struct TokenChange {
    bool issued;         // else a token login consumed it
    std::string digest;  // "?" for a token issued by a login whose reply was cut off
};

struct UserTokens {
    // The order matters to after_changes, which drops from the front. check_tokens refills this
    // list from the files after each kill.
    std::vector<std::string> on_disk;  // digests as the last check found them, earliest to go first
    std::vector<TokenChange> confirmed;  // since then, in order
    // The login the kill cut off: the token it would consume (a token login), and that it may
    // have issued one whose digest nobody learnt.
    std::optional<std::optional<std::string>> in_doubt;
};

// The user's tokens after the changes, or nothing when a token login was confirmed with a token
// the store should no longer have held.
std::optional<std::vector<std::string>> after_changes(std::vector<std::string> held,
                                                      const std::vector<TokenChange>& changes) {
    for (const auto& change : changes) {
        // A used token must still be in the list. Its absence means the server accepted a token
        // that earlier changes had already removed.
        if (!change.issued) {
            const auto it = std::ranges::find(held, change.digest);
            if (it == held.end()) {
                return std::nullopt;
            }
            held.erase(it);
            continue;
        }
        // Room is made before the new token goes to the back: with a, b, c and d held, issuing e
        // leaves b, c, d and e. The newest token stands last because it expires last.
        while (held.size() >= kTokensPerUser) {
            held.erase(held.begin());
        }
        held.push_back(change.digest);
    }
    return held;
}

// The users are given as positions in the worker's pool, not as IDs.
struct CutOffFriendChange {
    FriendChange change;
    std::size_t me;
    std::size_t them;
};

// What one client thread owns. The pool, the model, the tokens, the generator and the name counter
// last for the whole run; the outcome fields are cleared by start_trial.
struct Worker {
    int index = 0;
    std::vector<IpAddress> addresses;  // [0] for logins, the rest for sign-ups
    std::vector<PoolUser> pool;
    RelationSet model;  // the relations among this worker's pool, as the confirmed changes left them
    // A generator for each thread, so that no thread's choices depend on how the others are
    // scheduled.
    std::mt19937_64 random;
    // Not reset between trials. A name used in a cut-off sign-up is thus not tried again, which
    // would make it unclear which attempt created the account.
    std::uint64_t next_name = 0;

    // One trial's outcome.
    int signups = 0;
    std::vector<KnownAccount> signed_up;
    std::vector<KnownAccount> signup_cut_off;
    // One entry is enough, since a change without a reply ends this worker's trial.
    std::optional<CutOffFriendChange> friend_cut_off;
    std::uint64_t logins = 0;
    std::uint64_t friend_changes = 0;
    std::uint64_t cut_off = 0;
    std::vector<std::string> problems;
    // The accounts the checks know of when the trial starts, and the companions made in it.
    const std::set<std::string>* known_names = nullptr;
    std::set<std::string> companions;
    // Login tokens by user name, over all trials, and every token this worker was ever given.
    std::map<std::string, UserTokens> tokens;
    std::map<std::string, std::string> token_of_digest;

    // Clears one trial's outcome and keeps the long-lived models. The sign-up counter starts again
    // because each trial has a new server process. The set is kept by pointer and must live until
    // the client threads are joined.
    void start_trial(const std::set<std::string>& known) {
        known_names = &known;
        companions.clear();
        signups = 0;
        signed_up.clear();
        signup_cut_off.clear();
        friend_cut_off.reset();
        logins = 0;
        friend_changes = 0;
        cut_off = 0;
        problems.clear();
    }

    // Gives 0 to below - 1. The argument must not be zero, or the upper bound would wrap around to
    // the largest value.
    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); }
    bool chance(int in) { return pick(static_cast<std::size_t>(in)) == 0; }

    // Gives 8 to 15 characters from an alphabet without the look-alikes l, I, O, 0 and 1.
    std::string fresh_password() {
        static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::string password;
        const std::size_t length = 8 + pick(8);
        for (std::size_t i = 0; i < length; ++i) {
            password += kAlphabet[pick(kAlphabet.size())];
        }
        return password;
    }
    // The index keeps names apart between threads and the counter within one: thread 2 makes s2n0,
    // then s2n1.
    std::string fresh_name() { return fmt::format("s{}n{}", index, next_name++); }

    // The tokens the store must hold for the user now, as texts: the trial's logins so far are
    // all confirmed (the first one cut off ends the trial for this worker).
    std::vector<std::string> usable_tokens(const std::string& user) const {
        std::vector<std::string> usable;
        const auto found = tokens.find(user);
        if (found == tokens.end()) {
            return usable;
        }
        const auto held = after_changes(found->second.on_disk, found->second.confirmed);
        for (const auto& digest : held.value_or(std::vector<std::string>{})) {
            // A token left by a cut-off login is known by its digest from the file, but its text
            // never reached a client. It takes up a place in the store yet cannot be used here.
            if (const auto text = token_of_digest.find(digest); text != token_of_digest.end()) {
                usable.push_back(text->second);
            }
        }
        return usable;
    }
    std::optional<std::string> any_usable_token(const std::string& user) {
        auto usable = usable_tokens(user);
        if (usable.empty()) {
            return std::nullopt;
        }
        return usable[pick(usable.size())];
    }

    // Sign-ups are limited to three per address for the life of one server process.
    const IpAddress& signup_address() const {
        // Sign-ups 0 to 2 use addresses[1], 3 to 5 use addresses[2], and so on, starting over
        // after the last. Element 0 is kept for logins, so at least two addresses are needed or
        // the division would be by zero.
        return addresses[1 + static_cast<std::size_t>(signups / 3) % (addresses.size() - 1)];
    }
};

class Storm {
public:
    // One object serves all client threads. Its methods are const and keep what belongs to a
    // thread in the Worker passed in; the counters are mutable for that reason.
    Storm(SocketAddress lobby, const std::atomic<bool>& killing) : lobby_(lobby), killing_(killing) {}

    // Sessions one after another until the kill; returns when the connection is cut.
    void run(Worker& worker) const {
        // An exception that left a thread's function would end the whole test program, so it
        // becomes a recorded problem instead.
        try {
            // A session returns false when its connection was cut or a reply was wrong in a way
            // that ends the trial for this worker.
            while (!killing_.load() && session(worker)) {
            }
        } catch (const std::exception& e) {
            worker.problems.push_back(fmt::format("client thread {} failed: {}", worker.index, e.what()));
        }
    }

    // Signs up the worker's pool and logs each user in once, with no kill.
    bool set_up(Worker& worker, int users) const {
        for (int k = 0; k < users; ++k) {
            // Pool names have the form p0u3, for thread 0 and user 3. The user joins the pool
            // after the sign-up is confirmed, and each sign-up has its own connection.
            PoolUser user{fmt::format("p{}u{}", worker.index, k), worker.fresh_password(), UserId{}};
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
        // The coordinating thread sets the flag before it kills the server, so a connection cut by
        // the kill finds it set. The result is false in either case, which lets callers return
        // this call directly.
        if (!killing_.load()) {
            worker.problems.push_back(fmt::format("client thread {}: {} while the server ran", worker.index, what));
        }
        return false;
    }

    // One connection's work: perhaps a sign-up, then either a companion login or an ordinary login
    // with up to three friend changes. A session that signs up comes from a sign-up address, so
    // that the login address is not charged for it.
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
        // One session in eight tries a companion login. If the owner has no usable token yet, the
        // session goes on as an ordinary login.
        if (worker.chance(8)) {
            if (auto owner_token = worker.any_usable_token(worker.pool[me].name)) {
                return companion_login(worker, *client, worker.pool[me], *owner_token);
            }
        }
        if (!log_in(worker, *client, me)) {
            return false;
        }
        const auto persona = client->pick_persona(worker.pool[me].name);
        if (!persona) {
            return lost(worker, "persona pick cut off");
        }
        // The connection still works after a refusal, so the problem is recorded and the worker
        // goes on with a new session.
        if (!persona->code.is_zero()) {
            worker.problems.push_back(fmt::format("persona pick of {} refused", worker.pool[me].name));
            return true;
        }
        const std::size_t changes = worker.pick(4);
        // The flag is checked before each change, so that a worker does not begin another one
        // after the kill was announced.
        for (std::size_t i = 0; i < changes && !killing_.load(); ++i) {
            if (!change_friends(worker, *client, me)) {
                return false;
            }
        }
        client->close();
        return true;
    }

    bool create_account(Worker& worker, LobbyClient& client) const {
        KnownAccount account{worker.fresh_name(), worker.fresh_password(), std::nullopt, false, std::nullopt};
        const auto reply = client.sign_up(account.name, account.password);
        // No reply leaves it open whether the account was created. It goes to the cut-off list,
        // and check_accounts settles the question from the file.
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
        // Counted on its own as well because the storm waits until at least one sign-up of the run
        // has been confirmed.
        confirmed_signups_.fetch_add(1);
        confirmed_.fetch_add(1);
        return true;
    }

    bool log_in(Worker& worker, LobbyClient& client, std::size_t me) const {
        PoolUser& user = worker.pool[me];
        // By any token the store must still hold, or by password two times in three, so that
        // users come to hold several tokens and the store has to push the earliest out.
        const std::optional<std::string> used = worker.chance(3) ? worker.any_usable_token(user.name) : std::nullopt;
        const auto reply = used ? client.log_in_with_token(*used) : client.log_in(user.name, user.password);
        UserTokens& tokens = worker.tokens[user.name];
        if (!reply) {
            ++worker.cut_off;
            // For a password login the inner optional is empty while the outer one is set: a token
            // may have been issued, but none was used up. An empty outer optional would mean that
            // no login is in doubt.
            tokens.in_doubt = used ? std::optional(digest_of(*used)) : std::nullopt;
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
        // Consumption is recorded before the issue, as a token login frees its place first: with
        // a, b, c and d held, logging in by b leaves a, c, d and the new one, and nothing is
        // pushed out.
        if (used) {
            tokens.confirmed.push_back({false, digest_of(*used)});
        }
        const std::string digest = digest_of(*token);
        tokens.confirmed.push_back({true, digest});
        // Keeps the text, since the files show just the digest and a later token login needs the
        // token itself. Entries are not removed, so same_tokens can recognise an old token that
        // came back.
        worker.token_of_digest[digest] = *token;
        ++worker.logins;
        confirmed_.fetch_add(1);
        return true;
    }

    // A companion login by the owner's token makes the companion's account on first use.
    bool companion_login(Worker& worker, LobbyClient& client, const PoolUser& owner,
                         const std::string& owner_token) const {
        // Gives 2 to 8, and the name joins owner and number, as in p0u3-5.
        const int player = 2 + static_cast<int>(worker.pick(7));
        const std::string name = fmt::format("{}-{}", owner.name, player);
        // Decides whether this login creates the account. The first set holds accounts from before
        // the trial and the second those made in it, since known_names does not change while
        // threads run.
        const bool known = worker.known_names->contains(name) || worker.companions.contains(name);
        const auto reply = client.log_in_as_companion(owner_token, player);
        // The empty password is not used: checked_password is already true, so the account skips
        // the Argon2id check.
        const KnownAccount companion{name, "", std::nullopt, true, std::pair{owner.name, player}};
        UserTokens& tokens = worker.tokens[name];
        if (!reply) {
            ++worker.cut_off;
            if (!known) {
                worker.signup_cut_off.push_back(companion);
            }
            // The outer optional is set and the inner one empty: the companion may have got a
            // token, and the owner's token is not expected to be used up.
            tokens.in_doubt = std::optional<std::string>{};
            return lost(worker, "companion login cut off");
        }
        const auto token = field_of(*reply, "TOKEN");
        if (!reply->code.is_zero() || field_of(*reply, "NAME") != name || !token || token->size() != 64) {
            worker.problems.push_back(fmt::format("companion login as {} answered with code {}, name {} and {}",
                                                  name, reply->code.to_string(), field_of(*reply, "NAME").value_or(""),
                                                  token ? "a token" : "no token"));
            return false;
        }
        const std::string digest = digest_of(*token);
        // Just the companion gains a token. The owner's list is left as it is, so check_tokens
        // expects the token used here to be still in the file.
        tokens.confirmed.push_back({true, digest});
        worker.token_of_digest[digest] = *token;
        if (!known) {
            worker.companions.insert(name);
            // Nobody knows a companion's password; its account is checked by name, ID and link.
            worker.signed_up.push_back(companion);
        }
        ++worker.logins;
        confirmed_.fetch_add(1);
        client.close();
        return true;
    }

    bool change_friends(Worker& worker, LobbyClient& client, std::size_t me) const {
        // Picks any pool user but me with equal chance by drawing from one fewer and stepping over
        // my place: with four users and me = 1, the draws 0, 1 and 2 give users 0, 2 and 3. The
        // pool must hold at least two.
        std::size_t them = worker.pick(worker.pool.size() - 1);
        if (them >= me) {
            ++them;
        }
        // Repeated entries are weights: three in eight changes are requests and two in eight are
        // accepts, so that accepts often have a request to act on.
        static constexpr FriendChange kChanges[] = {FriendChange::Request, FriendChange::Request,
                                                    FriendChange::Request, FriendChange::Accept,
                                                    FriendChange::Accept,  FriendChange::Remove,
                                                    FriendChange::Block,   FriendChange::Unblock};
        const FriendChange change = kChanges[worker.pick(std::size(kChanges))];
        const std::string& name = worker.pool[them].name;
        Fields fields = Fields().with("TAG", "F");
        // Accept, block and unblock go out under this tag; request and remove replace it in the
        // switch.
        Tag tag("fflu");
        switch (change) {
            case FriendChange::Request: tag = Tag("fupd"); fields.with("ADD", name); break;
            case FriendChange::Remove: tag = Tag("fupd"); fields.with("DELETE", name); break;
            case FriendChange::Accept: fields.with("ACPT", name); break;
            case FriendChange::Block: fields.with("BLCK", name); break;
            case FriendChange::Unblock: fields.with("UBLK", name); break;
        }
        // Noted before sending, so that a lost reply leaves the change in doubt. Any reply clears
        // it again, and the model then changes only for an accepted one.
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
        confirmed_.fetch_add(1);
        return true;
    }

    SocketAddress lobby_;
    // Refers to the run's flag, which must outlive this object and is cleared and set again for
    // each trial.
    const std::atomic<bool>& killing_;
    // Changes confirmed by a reply since the storm began, sign-ups among them; read by the
    // thread that decides when to kill.
    mutable std::atomic<std::uint64_t> confirmed_{0};
    mutable std::atomic<std::uint64_t> confirmed_signups_{0};

public:
    std::uint64_t confirmed() const { return confirmed_.load(); }
    std::uint64_t confirmed_signups() const { return confirmed_signups_.load(); }
};

// Whether the file's tokens of the user are the expected ones, a "?" standing for any one token
// that this worker was never given.
bool same_tokens(const std::vector<std::string>& expected, const std::set<std::string>& found,
                 const std::map<std::string, std::string>& given) {
    // Equal sizes are needed first, since the checks below would not notice an extra token the
    // worker had been given before.
    if (expected.size() != found.size()) {
        return false;
    }
    std::size_t unknown = 0;
    for (const auto& digest : expected) {
        if (digest == "?") {
            ++unknown;
        } else if (!found.contains(digest)) {
            return false;
        }
    }
    // Counts tokens in the file that are neither expected nor ever given to this worker; each must
    // be covered by a "?". Expecting a and "?", a file with a and x matches if x is unknown, but
    // not if x is an old token that should be gone.
    const auto strangers = std::ranges::count_if(found, [&](const std::string& digest) {
        return std::ranges::find(expected, digest) == expected.end() && !given.contains(digest);
    });
    return static_cast<std::size_t>(strangers) == unknown;
}

std::string describe_tokens(const std::vector<std::string>& digests) {
    std::string text;
    for (const auto& digest : digests) {
        text += text.empty() ? "" : ",";
        text += digest == "?" ? "?" : digest.substr(0, 8);
    }
    return text.empty() ? "none" : text;
}

// Every token of every user is where the confirmed logins left it: each confirmed token that the
// store still has to hold (not only the newest), none that a confirmed login used up or that
// newer ones pushed out, and nothing else; a cut-off login has done all, part or nothing of its
// work. No decoy line became state, every expiry is within the tokens' lifetime. Each user's
// model then adopts what is on disk.
void check_tokens(const OnDisk& disk, std::vector<Worker>& workers, Findings& findings) {
    const auto now = unix_now();
    // Each user's tokens by expiry, equal expiries in the order the store loads them: the order
    // in which it pushes them out.
    std::map<UserId, std::vector<std::tuple<std::uint64_t, std::size_t, std::string>>> on_disk;
    // Groups the tokens by user, keeping expiry, load order and digest in the order in which
    // sorting must compare them.
    for (const auto& [digest, token] : disk.tokens) {
        on_disk[token.user].emplace_back(token.expiry, token.order, digest);
        // Each token was issued during this run, so none can have run out. The upper limit allows
        // a minute beyond the lifetime.
        if (token.expiry <= now || token.expiry > now + kTokenLifetime + 60) {
            findings.fail(fmt::format("a token of user {} expires at {}, not within 30 days of {}", token.user,
                                      token.expiry, now));
        }
    }
    std::set<UserId> modelled;
    for (auto& worker : workers) {
        for (auto& [name, tokens] : worker.tokens) {
            const StoredAccount* account = disk.account(name);
            std::vector<std::tuple<std::uint64_t, std::size_t, std::string>> held;
            if (account) {
                modelled.insert(account->id);
                // A user without tokens gets an empty entry through this lookup, which is why the
                // loop over strangers further down skips empty lists.
                held = on_disk[account->id];
            }
            std::ranges::sort(held);  // the order in which the store, loading the files, pushes them out
            std::set<std::string> found;
            for (const auto& entry : held) {
                found.insert(std::get<2>(entry));
            }
            // Lists each state the kill may have left. With a and b on disk and a token login by a
            // cut off, these are a and b, just b, or b and one unknown token. A cut-off password
            // login has two: nothing done, or one unknown token added.
            std::vector<std::vector<TokenChange>> outcomes{tokens.confirmed};
            if (tokens.in_doubt) {
                auto consumed = tokens.confirmed;
                if (*tokens.in_doubt) {
                    consumed.push_back({false, **tokens.in_doubt});
                    outcomes.push_back(consumed);
                }
                consumed.push_back({true, "?"});
                outcomes.push_back(consumed);
            }
            bool matched = false;
            std::optional<std::vector<std::string>> expected;
            for (const auto& outcome : outcomes) {
                auto after = after_changes(tokens.on_disk, outcome);
                // Reported once and the loop is left. With expected still unset, the mismatch
                // message below is skipped for this user.
                if (!after) {
                    findings.fail(fmt::format("a confirmed token login of {} used a token the store no longer held",
                                              name));
                    break;
                }
                // The first outcome holds the confirmed changes alone and is the one the failure
                // message shows.
                if (!expected) {
                    expected = after;
                }
                if (same_tokens(*after, found, worker.token_of_digest)) {
                    matched = true;
                    break;
                }
            }
            if (!matched && expected) {
                std::vector<std::string> file_order;
                for (const auto& entry : held) {
                    file_order.push_back(std::get<2>(entry));
                }
                findings.fail(fmt::format("the tokens of {} are {} where the confirmed logins left {}{}", name,
                                          describe_tokens(file_order), describe_tokens(*expected),
                                          tokens.in_doubt ? " (or what the cut-off login made of that)" : ""));
            }
            // Adopts the files even after a mismatch, so the next trial compares with what the
            // server really loads. This is also where an unknown token gets its actual digest.
            tokens.on_disk.clear();
            for (const auto& entry : held) {
                tokens.on_disk.push_back(std::get<2>(entry));
            }
            tokens.confirmed.clear();
            tokens.in_doubt.reset();
        }
    }
    // Tokens whose user matches no modelled name, such as the decoy's user if nobody in the storm
    // has that ID.
    for (const auto& [user, held] : on_disk) {
        if (!modelled.contains(user) && !held.empty()) {
            findings.fail(fmt::format("the tokens file holds {} tokens of user {}, who never logged in", held.size(), user));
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
    // Gathers the relations that lie within some worker's pool. Workers befriend users of their
    // own pool alone, so whatever is left over at the end was made by nobody.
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
            // Works out on a copy what the cut-off change would have left; the model itself stays
            // at the confirmed state for the comparisons below.
            apply_change(after, cut->change, me, them);
            const auto now_there = between(actual, me, them);
            // The change counts as done only if it would have altered something: a request between
            // friends gives equal states before and after, which tells nothing. Any state that is
            // neither the one after nor the one before is a failure.
            if (now_there == between(after, me, them) && after != worker.model) {
                ++report.cut_off_done;
            } else if (now_there != between(worker.model, me, them)) {
                findings.fail(fmt::format("after a cut-off {} by {} of {}, {} stands between them (before: {}, after: {})",
                                          change_name(cut->change), worker.pool[cut->me].name,
                                          worker.pool[cut->them].name, describe(now_there),
                                          describe(between(worker.model, me, them)), describe(between(after, me, them))));
            }
            // This pair has been judged above, where two outcomes were allowed, so the exact
            // comparison below leaves it out.
            doubtful = std::pair{me, them};
        }
        for (const auto& user : worker.pool) {
            for (const auto& other : worker.pool) {
                const bool in_doubt = doubtful && ((user.id == doubtful->first && other.id == doubtful->second) ||
                                                   (user.id == doubtful->second && other.id == doubtful->first));
                // Takes each pair once, with the smaller ID first, and skips a user paired with
                // itself.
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
    // Counts all temporary files found, including planted ones that the server left in place.
    report.stale_temporary_files += temporary_files(dir).size();
    auto disk = read_on_disk(dir);
    if (!disk) {
        findings.fail(fmt::format("the state files do not load: {}", disk.error()));
        return std::nullopt;
    }
    const std::string snapshot_left = read_file(dir / temporary_of(kTokensFile));
    // A tokens file without the decoy's digest is not one of ours, so the server was killed while
    // writing a snapshot.
    if (!snapshot_left.empty() && snapshot_left.find(kDecoyTokenHash) == std::string::npos) {
        // Counted once: taken away, so that a later trial without a snapshot does not count it
        // again (decoys test what the server makes of such files).
        ++report.token_snapshots_cut;
        std::filesystem::remove(dir / temporary_of(kTokensFile));
    }
    // Journal lines that the snapshot already holds show that the kill fell after the snapshot was
    // in place and before the journal was emptied. Counted once per check, however many lines
    // there are.
    report.token_journals_unemptied += disk->tokens_already_held > 0 ? 1 : 0;
    for (const auto& file : {kAccountsFile, kTokensFile, kTokensJournal, kFriendsFile}) {
        check_private(dir / file, findings);
    }
    check_accounts(*disk, known, cut_off, report, findings);
    // The add-account run has no workers and passes null, so that just the accounts are compared
    // with a model.
    if (workers) {
        check_tokens(*disk, *workers, findings);
        check_relations(*disk, *workers, report, findings);
    }
    return std::move(*disk);
}

// Restarts the server on the files; nothing when it does not start.
std::unique_ptr<ServerProcess> restart(const CrashStormOptions& options, const std::filesystem::path& dir,
                                       const OnDisk& disk, bool all_stores, Findings& findings) {
    // The reading passed in was taken before decoys were planted, so the start-up counts also show
    // whether the server took any of them in.
    auto server = start_server(options, dir);
    if (!wait_started(*server)) {
        findings.fail(fmt::format("the server did not start again: {}", server->err()));
        return nullptr;
    }
    check_start_up_counts(server->out(), disk, all_stores, findings);
    return server;
}

// Both limits are included. The minimum must not exceed the maximum, which the distribution
// requires.
milliseconds storm_length(const CrashStormOptions& options, std::mt19937_64& random) {
    return milliseconds(std::uniform_int_distribution<std::int64_t>(options.storm_min.count(),
                                                                    options.storm_max.count())(random));
}

std::vector<Worker> make_workers(const CrashStormOptions& options) {
    std::vector<Worker> workers(static_cast<std::size_t>(options.threads));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        workers[i].index = static_cast<int>(i);
        // Each thread's seed follows from the run's seed and its index, so the same options give
        // each worker the same sequence of random numbers.
        workers[i].random.seed(options.seed * 1000003 + i);
    }
    for (std::size_t i = 0; i < options.clients.size(); ++i) {
        // Deals the addresses out in turn: with seven addresses and three workers, worker 0 gets
        // 0, 3 and 6, worker 1 gets 1 and 4, and worker 2 gets 2 and 5.
        workers[i % workers.size()].addresses.push_back(options.clients[i]);
    }
    return workers;
}

// Moves one trial's outcome into the run's lists and totals. The client threads must be joined
// first, since it reads their workers without a lock. Companions made in the trial count as
// accounts too.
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
    // Each limit guards a later step: two users so that change_friends finds someone else, two
    // addresses so that signup_address has one besides the login address, and ordered lengths for
    // storm_length.
    if (options.threads < 1 || options.users_per_thread < 2 ||
        options.clients.size() < 2 * static_cast<std::size_t>(options.threads) ||
        options.storm_min > options.storm_max) {
        findings.fail("bad options: at least one thread, two users and two client addresses per thread");
        return false;
    }
    return true;
}

}  // namespace

// Sets up the pools, then runs one kill per trial. The directory, the workers and the known
// accounts last for the whole run, while each trial has a server process and threads of its own.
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
        // The lobby's own line is looked for as well, since the other start-up line alone does not
        // show that the lobby is listening.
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
        // The set-up threads are joined by now, so no client sees this kill and each pool sign-up
        // is already confirmed.
        server->kill_now(SIGKILL);
        for (auto& worker : workers) {
            for (auto& problem : worker.problems) {
                findings.fail(std::move(problem));
            }
            for (const auto& user : worker.pool) {
                known.push_back(KnownAccount{user.name, user.password, std::nullopt, false, std::nullopt});
            }
        }
        // With an incomplete pool each later check would fail as well, so the run ends here.
        if (report.failures > 0) {
            return report;
        }
        // Read at this point just to learn the pool users' IDs, which the relation model needs.
        // The full checks of these files follow in the first pass of the loop.
        auto disk = read_on_disk(dir.path());
        if (!disk) {
            findings.fail(disk.error());
            return report;
        }
        for (auto& worker : workers) {
            for (auto& user : worker.pool) {
                const StoredAccount* account = disk->account(user.name);
                if (!account) {
                    findings.fail(fmt::format("the pool's account {} is not in the accounts file", user.name));
                    return report;
                }
                user.id = account->id;
            }
        }
    }

    // Makes one pass more than there are trials: with three trials, passes 0 to 2 check, restart
    // and storm, and pass 3 checks the last kill and starts the server once more.
    for (int trial = 0; trial <= options.trials; ++trial) {
        // Called before the check, so the caller gets the directory as the kill left it.
        if (options.after_kill) {
            options.after_kill(dir.path(), trial);
        }
        const auto disk = check_after_kill(dir.path(), known, cut_off, &workers, report, findings);
        if (!disk) {
            break;
        }
        // Decoys go in before about one restart in four, after the files have been checked.
        const bool decoys = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        if (decoys) {
            report.planted_temporary_files += plant_decoys(dir.path(), true);
        }
        auto server = restart(options, dir.path(), *disk, true, findings);
        if (!server || trial == options.trials) {
            break;  // the last start only shows that the files load
        }
        // Rebuilt for each trial and shared read-only by the client threads, which are joined
        // before it goes out of scope.
        std::set<std::string> known_names;
        for (const auto& account : known) {
            known_names.insert(account.name);
        }
        for (auto& worker : workers) {
            worker.start_trial(known_names);
        }
        // Cleared before any client thread starts, or the threads would return at once.
        killing = false;
        std::vector<std::thread> threads;
        for (auto& worker : workers) {
            threads.emplace_back([&] { storm.run(worker); });
        }
        const std::uint64_t confirmed_before = storm.confirmed();
        std::this_thread::sleep_for(storm_length(options, random));
        if (options.wait_for_progress) {
            // On a loaded machine a short storm may end before any reply came back, and a run of
            // such trials would test nothing; kill only once something was confirmed.
            const auto give_up = SteadyClock::now() + std::chrono::seconds(20);
            // Waits for a confirmation later than the one counted above, and for the run's first
            // sign-up. After the time limit the kill goes ahead anyway, so a stuck server cannot
            // hold up the run.
            while (SteadyClock::now() < give_up &&
                   (storm.confirmed() == confirmed_before || storm.confirmed_signups() == 0)) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        // The flag must be set before the kill. In the other order a client could lose its
        // connection first and report a server fault.
        killing = true;
        server->kill_now(SIGKILL);
        // Joining comes before collecting, because the workers are read without a lock from here
        // on.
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

// Here the add-account command is killed instead of a busy server. A server started in between
// only shows that the files still load. Decoys are planted for the accounts file alone, as the
// other stores are not used.
CrashStormReport run_add_account_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    Findings findings(report, options.progress);
    const auto began = SteadyClock::now();
    TempDir dir;
    std::mt19937_64 random(options.seed);
    // Serves merely as a source of names and passwords; no client thread runs with it.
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
        // Ended before the commands begin, so that each command has the accounts file to itself.
        server->kill_now(SIGKILL);
        if (trial == options.trials) {
            break;
        }
        // One add-account after another (two at once would overwrite each other's file), the
        // one running at the deadline killed.
        const auto deadline = SteadyClock::now() + storm_length(options, random);
        while (SteadyClock::now() < deadline) {
            KnownAccount account{fmt::format("cmd{}", namer.next_name++), namer.fresh_password(), std::nullopt, false,
                                 std::nullopt};
            ServerProcess command({"add-account", account.name}, dir.path(), account.password + "\n");
            const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
            // The deadline may pass between the loop's test and this point, which would make the
            // rest zero or negative; the command still gets one millisecond.
            const auto outcome = command.wait(std::max(left, milliseconds(1)));
            // Taken as killed at the deadline: the account may or may not have been written, so
            // the next check decides.
            if (outcome.status == -1) {
                ++report.cut_off;
                cut_off.push_back(std::move(account));
                break;
            }
            const auto expected = fmt::format("account {} (user ID ", account.name);
            if (outcome.status != 0 || !outcome.out.starts_with(expected)) {
                findings.fail(fmt::format("add-account {} ended with {}: {}{}", account.name, outcome.status,
                                          outcome.out, outcome.err));
                // The account joins neither list, so if the command stored it all the same, the
                // total in check_accounts will not match.
                continue;
            }
            // Cuts the digits out between the fixed text and the bracket: for "account cmd0 (user
            // ID 7)" the text is 22 characters long and the bracket stands at 23, which leaves
            // "7".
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

// Rebuilds the tokens as a loading store would see them: the snapshot first, then the journal's
// lines in order. The caller may pass null for already_held; otherwise the count is added to it,
// so it must start at zero.
std::expected<std::map<std::string, CheckedToken>, std::string> read_token_files(const std::string& snapshot,
                                                                              const std::string& journal,
                                                                              std::size_t* already_held) {
    std::map<std::string, CheckedToken> tokens;
    // One line end per entry. Orders below this number belong to tokens from the snapshot and the
    // rest to tokens added by the journal.
    const std::size_t snapshot_entries = std::ranges::count(snapshot, '\n');
    std::size_t order = 0;
    auto lines = lines_of(snapshot);
    if (!lines) {
        return std::unexpected(fmt::format("snapshot: {}", lines.error()));
    }
    std::string_view previous;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto fields = split((*lines)[n], ' ');
        const auto user = fields.size() == 3 ? user_id(fields[1]) : std::nullopt;
        const auto expiry = fields.size() == 3 ? decimal(fields[2], UINT64_MAX) : std::nullopt;
        if (!user || !expiry || !lower_hex(fields[0])) {
            return std::unexpected(fmt::format("snapshot line {}: not DIGEST USER EXPIRY", n + 1));
        }
        // Digests must rise strictly, which also rules out a digest listed twice. The empty start
        // sorts before any digest.
        if (fields[0] <= previous) {
            return std::unexpected(fmt::format("snapshot line {}: not after the line before it", n + 1));
        }
        previous = fields[0];
        tokens.emplace(std::string(fields[0]), CheckedToken{user->value, *expiry, order++});
    }
    // Whole lines only: a kill may cut the last append short, and that change was never
    // confirmed.
    const std::string whole = journal.substr(0, journal.rfind('\n') + 1);
    // The views point into the copy made above, which lives until the function returns. A journal
    // without any line end gives an empty copy, since npos + 1 wraps to zero.
    lines = lines_of(whole);
    if (!lines) {
        return std::unexpected(fmt::format("journal: {}", lines.error()));
    }
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto fields = split((*lines)[n], ' ');
        // Removing a token that is not there is no error: when a kill left the old journal beside
        // a newer snapshot, the snapshot has already dropped that token.
        if (fields.size() == 2 && fields[0] == "-" && lower_hex(fields[1])) {
            tokens.erase(std::string(fields[1]));
            continue;
        }
        const auto user = fields.size() == 4 && fields[0] == "+" ? user_id(fields[2]) : std::nullopt;
        const auto expiry = fields.size() == 4 ? decimal(fields[3], UINT64_MAX) : std::nullopt;
        if (!user || !expiry || !lower_hex(fields[1])) {
            return std::unexpected(fmt::format("journal line {}: not + DIGEST USER EXPIRY or - DIGEST", n + 1));
        }
        const CheckedToken token{user->value, *expiry, order};
        auto [held, added] = tokens.try_emplace(std::string(fields[1]), token);
        // A new token, or one with another user or expiry, takes the next place in the load order.
        // An identical repeat keeps its old place, since moving it would change which token is
        // pushed out first.
        if (added || held->second.user != token.user || held->second.expiry != token.expiry) {
            held->second = token;
            ++order;
        } else if (already_held && held->second.order < snapshot_entries) {
            // With three tokens in the snapshot, a journal line repeating the second finds order
            // 1, below 3, and is counted. A repeat of a token the journal itself added has order 3
            // or more and is not.
            ++*already_held;
        }
    }
    return tokens;
}

std::optional<std::size_t> start_up_count(const std::string& out, std::string_view rest) {
    // Uses the first place where the text occurs; for "12 accounts loaded from" with the text "
    // accounts loaded from" that is position 2.
    const auto at = out.find(rest);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto line_start = out.rfind('\n', at);
    // The number must fill the line up to the text. Anything but digits before it, or nothing at
    // all, gives no count instead of a partial one.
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

// Puts the totals on one line, with the elapsed milliseconds shown as seconds. The report's
// elapsed field is not updated here, so callers that want the current time set it first.
std::string summary(const CrashStormReport& report) {
    return fmt::format(
        "trials {} failures {} | confirmed: accounts {} logins {} friend changes {} | cut off {} ({} found done) | "
        "stale .tmp {} planted .tmp {} | token snapshot kills: in the write {}, before the journal's emptying {} | "
        "{:.1f} s",
        report.trials, report.failures, report.accounts, report.logins, report.friend_changes, report.cut_off,
        report.cut_off_done, report.stale_temporary_files, report.planted_temporary_files,
        report.token_snapshots_cut, report.token_journals_unemptied,
        static_cast<double>(report.elapsed.count()) / 1000.0);
}

}  // namespace testing_support

/*
 * Runs the server program for a test, drives lobby clients against it, and fails the test when a
 * secret used on the way turns up in the server's output. Helpers that log in or seed accounts
 * first record passwords, keys and tokens in a shared list; at tear-down that list is searched for
 * in both output streams, as plain text and inside decoded hex dumps. A test calls start() before
 * anything that connects or waits on output, since these rely on the bind address and process it
 * sets. Problems are reported as non-fatal test failures, so callers must still check what they
 * get back.
 */
#include "support/lobby_server.hpp"

#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "accounts.hpp"

namespace testing_support {
namespace {

// "  000000  " before the sixteen byte columns of a hex dump line, which take 49 characters.
constexpr std::size_t kDumpOffsetDigits = 6;
constexpr std::size_t kDumpColumns = 16 * 3 + 1;

// Two digits for each byte with no separator, so 0A FF becomes "0aff" or "0AFF"; it therefore
// matches hex written as one run, not spaced dump columns.
std::string hex_of(std::span<const std::uint8_t> bytes, bool upper) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += upper ? fmt::format("{:02X}", byte) : fmt::format("{:02x}", byte);
    }
    return text;
}

// The bytes of one hex dump line, or nothing when the line is not one.
std::optional<std::string> dump_line_bytes(std::string_view line) {
    if (!line.starts_with("  ")) {
        return std::nullopt;
    }
    // The offset may be longer than six digits, so the start of the byte columns is worked out
    // from the digits found.
    std::size_t digits = 0;
    while (2 + digits < line.size() && hex_digit(line[2 + digits]) >= 0) {
        ++digits;
    }
    const std::size_t columns = 2 + digits + 2;
    // With a six-digit offset the columns start at 10, so a line needs at least 10 + 49 = 59
    // characters. The length test comes before substr, which would throw if its start lay beyond
    // the end of the line.
    if (digits < kDumpOffsetDigits || line.size() < columns + kDumpColumns ||
        line.substr(2 + digits, 2) != "  ") {
        return std::nullopt;
    }
    std::string bytes;
    const std::string_view hex = line.substr(columns, kDumpColumns);
    // Takes a byte wherever two hex digits stand together and steps over anything else, so the
    // wider gap between columns and the blank padding of a short last line need no special case.
    // For "48 65", i = 0 gives 0x48, the extra step skips the 8, the space at 2 is passed over,
    // and i = 3 gives 0x65.
    for (std::size_t i = 0; i + 1 < hex.size(); ++i) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high >= 0 && low >= 0) {
            bytes += static_cast<char>(high * 16 + low);
            ++i;
        }
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

// The last `count` lines of the text, for failure messages.
std::string_view last_lines(std::string_view text, std::size_t count) {
    // Index of the newline that ends the lines taken so far. A final newline is stepped over, or
    // it would count as an empty last line. For "a\nb\nc\n" and a count of 2 it goes 5, 3, 1, and
    // the result is "b\nc\n".
    std::size_t newline = text.size();
    if (!text.empty() && text.back() == '\n') {
        --newline;
    }
    for (; count > 0; --count) {
        // At 0 nothing is left to search, and newline - 1 would wrap round to the largest value
        // and make rfind search the whole text again.
        if (newline == 0) {
            return text;
        }
        newline = text.rfind('\n', newline - 1);
        if (newline == std::string_view::npos) {
            return text;
        }
    }
    return text.substr(newline + 1);
}

// Polls every 10 ms, calling `read` afresh each time so that new output is seen. The count is
// tested before the deadline, so even a zero time-out gets one look. An empty needle counts as 0
// and can only run into the time-out, unless `count` is 0.
template <typename Read>
bool wait_for_count(Read read, std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (occurrences(read(), needle) >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

IpAddress test_address(std::uint8_t last) { return IpAddress::v4({127, 0, 6, last}); }

// Accounts that fail are reported and left out, so the ids line up with `accounts` by position
// only when all of them were created. The store is local and is gone on return, before start()
// launches the server.
std::vector<std::uint32_t> seed_accounts(const std::filesystem::path& file, const std::vector<SeedAccount>& accounts) {
    std::vector<std::uint32_t> ids;
    auto store = MemoryAccounts::open(file);
    if (!store) {
        ADD_FAILURE() << "cannot open " << file << ": " << store.error();
        return ids;
    }
    for (const auto& account : accounts) {
        auto name = AccountName::parse(account.name);
        if (!name) {
            ADD_FAILURE() << "bad seed name " << account.name;
            continue;
        }
        auto id = (*store)->create(*name, account.password);
        if (!id) {
            ADD_FAILURE() << "cannot create " << account.name << ": " << id.error().to_string();
            continue;
        }
        ids.push_back(id->value);
    }
    return ids;
}

// Joins neighbouring dump lines into one string, so that a secret split across two lines, such as
// a 20-byte one, is still found whole. One line that is not a dump line ends the run; dumps with
// no such line between them come out as one.
std::vector<std::string> hexdump_contents(std::string_view text) {
    std::vector<std::string> dumps;
    bool in_dump = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto bytes = dump_line_bytes(line);
        if (!bytes) {
            in_dump = false;
            continue;
        }
        if (!in_dump) {
            dumps.emplace_back();
            in_dump = true;
        }
        dumps.back() += *bytes;
    }
    return dumps;
}

// Matches may overlap, as the search resumes one character after the last hit: "aa" occurs twice
// in "aaa". An empty needle would match at every position, so it counts as 0.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty()) {
        return 0;
    }
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

void SecretList::add_text(std::string label, std::string_view text) {
    forms_.push_back(Form{std::move(label), std::string(text)});
}

// The raw form is what decoded dumps are compared with; the two hex forms catch the same bytes
// printed as text in either case.
void SecretList::add_bytes(std::string label, std::span<const std::uint8_t> bytes) {
    forms_.push_back(Form{label + " (raw)", std::string(bytes.begin(), bytes.end())});
    forms_.push_back(Form{label + " (hex)", hex_of(bytes, false)});
    forms_.push_back(Form{label + " (HEX)", hex_of(bytes, true)});
}

// Decodes pairs of digits and records the bytes in all three forms. Text with a non-hex character
// in a pair is kept as it stands, so it is still searched for; an odd last character takes no
// part.
void SecretList::add_hex(std::string label, std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            add_text(std::move(label), hex);
            return;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    add_bytes(std::move(label), bytes);
}

// Searches the decoded dumps and the output itself, and gives the label of each recorded form at
// most once. Empty forms are skipped, since an empty string is found in everything and would
// report a leak each time.
std::vector<std::string> SecretList::shown_in(std::string_view output) const {
    std::vector<std::string> haystacks = hexdump_contents(output);
    haystacks.emplace_back(output);
    std::vector<std::string> shown;
    for (const auto& form : forms_) {
        for (const auto& haystack : haystacks) {
            if (!form.bytes.empty() && haystack.find(form.bytes) != std::string::npos) {
                shown.push_back(form.label);
                break;
            }
        }
    }
    return shown;
}

// Everything the server may read is written before it is launched: the accounts, then the friends
// file, whose temporary stream is flushed and closed at the end of its statement. Seeded passwords
// are recorded as secrets even if no client ever logs in with them.
void LobbyProgramTest::start(std::uint8_t last, const std::vector<SeedAccount>& accounts, std::string_view friends,
                             const std::vector<std::string>& extra) {
    bind_ = test_address(last);
    if (!accounts.empty()) {
        seeded_ids_ = seed_accounts(dir_.path() / "accounts.txt", accounts);
        for (const auto& account : accounts) {
            secrets_.add_text("password of " + account.name, account.password);
        }
    }
    if (!friends.empty()) {
        std::ofstream(dir_.path() / "friends.txt") << friends;
    }
    std::vector<std::string> args{"serve", "--bind", bind_.to_string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ServerProcess>(args, dir_.path());
    // Both lines include their newline, so a match means the port number is complete. Waiting for
    // the two listeners keeps a test from connecting too early.
    const std::string lobby_line = fmt::format("lobby listening tcp/{}:10901\n", bind_);
    const std::string buddy_line = fmt::format("tcp/{}:13505\n", bind_);
    started_ = process_->wait_for_out(lobby_line) && process_->wait_for_out(buddy_line);
    if (!started_) {
        ADD_FAILURE() << "the server did not start its listeners\n" << process_->out() << process_->err();
    }
}

// Only the label of a leaked secret goes into the failure message. The output's last 80 lines from
// each stream are printed when a leak was found or the test had already failed; a test that never
// started a server has nothing to check.
void LobbyProgramTest::TearDown() {
    if (!process_) {
        return;
    }
    const std::string output = process_->out() + process_->err();
    const auto shown = secrets_.shown_in(output);
    for (const auto& label : shown) {
        ADD_FAILURE() << "the server's output shows the " << label;
    }
    if (!shown.empty() || HasFailure()) {
        std::cerr << "the server's standard output, its last lines:\n"
                  << last_lines(process_->out(), 80) << "the server's standard error:\n"
                  << last_lines(process_->err(), 80);
    }
}

// Without `from`, the client connects from the server's own bind address.
std::expected<LobbyClient, IoError> LobbyProgramTest::connect(std::optional<IpAddress> from) {
    return LobbyClient::connect(lobby(), from.value_or(bind_));
}

// The key is recorded whether or not the handshake succeeded, since a failed one may already have
// set it.
bool LobbyProgramTest::handshake(LobbyClient& client) {
    const bool done = client.handshake();
    remember_session_key(client);
    return done;
}

void LobbyProgramTest::remember_session_key(const LobbyClient& client) {
    if (client.session_key()) {
        secrets_.add_bytes("session key", *client.session_key());
    }
}

void LobbyProgramTest::remember_token_of(const std::optional<Packet>& reply) {
    if (!reply) {
        return;
    }
    if (auto token = field_of(*reply, "TOKEN")) {
        secrets_.add_hex("login token", *token);
    }
}

// The secrets are recorded before the request is sent, so they are searched for even if it fails.
// The scrambled form depends on the connection's session key, so it is recorded anew for each
// connection and only once there is a key.
std::optional<Packet> LobbyProgramTest::sign_up(LobbyClient& client, std::string_view name,
                                                std::string_view password) {
    secrets_.add_text(fmt::format("password of {}", name), password);
    if (client.session_key()) {
        secrets_.add_text(fmt::format("scrambled password of {}", name), pass_value(*client.session_key(), password));
    }
    return client.sign_up(name, password);
}

// Works as sign_up() does, and also records the token that the reply carries, if it has one.
std::optional<Packet> LobbyProgramTest::log_in(LobbyClient& client, std::string_view name,
                                               std::string_view password) {
    secrets_.add_text(fmt::format("password of {}", name), password);
    if (client.session_key()) {
        secrets_.add_text(fmt::format("scrambled password of {}", name), pass_value(*client.session_key(), password));
    }
    auto reply = client.log_in(name, password);
    remember_token_of(reply);
    return reply;
}

// Records the token handed in as well as one in the reply, which may differ.
std::optional<Packet> LobbyProgramTest::log_in_with_token(LobbyClient& client, std::string_view token) {
    secrets_.add_hex("login token", token);
    auto reply = client.log_in_with_token(token);
    remember_token_of(reply);
    return reply;
}

std::optional<Packet> LobbyProgramTest::log_in_as_companion(LobbyClient& client, std::string_view owner_token,
                                                            int player, std::optional<std::string_view> name) {
    secrets_.add_hex("login token", owner_token);
    auto reply = client.log_in_as_companion(owner_token, player, name);
    remember_token_of(reply);
    return reply;
}

// Takes a new connection through handshake, log-in and persona, then waits for the +who packet
// that gives the player's id. Each step needs the one before; the first that fails is reported and
// ends the attempt with nothing.
std::optional<LobbyPlayer> LobbyProgramTest::enter(std::string_view name, std::string_view password,
                                                   std::optional<IpAddress> from) {
    auto client = connect(from);
    if (!client) {
        ADD_FAILURE() << "cannot connect for " << name << ": " << client.error().text;
        return std::nullopt;
    }
    if (!handshake(*client)) {
        ADD_FAILURE() << "handshake failed for " << name << ": " << client->end_reason();
        return std::nullopt;
    }
    const auto auth = log_in(*client, name, password);
    if (!auth || !auth->code.is_zero()) {
        ADD_FAILURE() << "log-in failed for " << name << ": " << client->end_reason();
        return std::nullopt;
    }
    // The client is moved into the player here, so later steps and messages must use
    // player.client. The name comes from the server's reply, not the argument, and is the persona
    // asked for next; the id stays 0 until +who arrives.
    LobbyPlayer player{std::move(*client), field_of(*auth, "NAME").value_or(""), 0, ""};
    const auto pers = player.client.pick_persona(player.name);
    if (!pers || !pers->code.is_zero()) {
        ADD_FAILURE() << "persona refused for " << name << ": " << player.client.end_reason();
        return std::nullopt;
    }
    player.relay = field_of(*pers, "RELAY").value_or("");
    const auto who = player.client.receive(Tag("+who"));
    const auto id = who ? field_of(*who, "I") : std::nullopt;
    if (!id) {
        ADD_FAILURE() << "no +who for " << name << ": " << player.client.end_reason();
        return std::nullopt;
    }
    player.id = static_cast<std::uint32_t>(std::stoul(*id));
    return player;
}

// The count is a total over all the text out() returns, not what is added after the call: with two
// matches already there, waiting for one more means asking for 3. More matches than asked for also
// succeed.
bool LobbyProgramTest::wait_for_out_count(std::string_view needle, std::size_t count,
                                          std::chrono::milliseconds timeout) {
    return wait_for_count([this] { return process_->out(); }, needle, count, timeout);
}

bool LobbyProgramTest::wait_for_err_count(std::string_view needle, std::size_t count,
                                          std::chrono::milliseconds timeout) {
    return wait_for_count([this] { return process_->err(); }, needle, count, timeout);
}

}  // namespace testing_support

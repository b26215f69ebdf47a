/*
 * Turns the operator's words into one JSON request, exchanges it for one JSON answer and puts that
 * answer into sentences. run_admin leads: parse_admin_args checks the words against kShapes before
 * a password is read or the server is called, admin_request builds the request line, and
 * call_server sends it, checks the answer and prints it. The describe functions only read JSON and
 * need no server. Secrets pass through several strings on the way, so a wipe must stay after the
 * last use of the copy it clears.
 */
#include "admin_command.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "admin.hpp"
#include "args.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "control_request.hpp"
#include "control_socket.hpp"
#include "lobby/password.hpp"

namespace {

// Not derived from kShapes, so a changed command or option has to be changed in both places.
// Whoever prints it adds the last line feed.
constexpr std::string_view kAdminUsageText =
    "usage:\n"
    "  valdrome-server admin [--socket PATH | --accounts FILE] [--json] COMMAND ...\n"
    "    status\n"
    "    players\n"
    "    kick NAME [--reason TEXT]\n"
    "    ban NAME [--for DURATION] [--reason TEXT]      (DURATION: 30m, 12h, 7d, 2w ...)\n"
    "    unban NAME\n"
    "    bans\n"
    "    reset-password NAME [--stdin]                  (a new random password, or one from standard input)\n"
    "    recovery-code NAME\n"
    "    delete-account NAME [--yes]                    (without --yes: what would be removed)\n"
    "    add-account NAME                               (password on standard input)";

// takes_name means exactly one word after the command, not an optional one. The options are
// compared as typed, so they keep their dashes.
struct CommandShape {
    std::string_view name;
    bool takes_name;
    std::initializer_list<std::string_view> options;  // besides the common ones
};

// A command is known only if it has a row here. --json, --socket and --accounts are not listed,
// since parse_admin_args accepts them with every command. A new row also needs its sentences in
// describe_admin_answer, or its answer is printed as raw JSON.
const CommandShape kShapes[] = {
    {"status", false, {}},
    {"players", false, {}},
    {"kick", true, {"--reason"}},
    {"ban", true, {"--for", "--reason"}},
    {"unban", true, {}},
    {"bans", false, {}},
    {"reset-password", true, {"--stdin"}},
    {"recovery-code", true, {}},
    {"delete-account", true, {"--yes"}},
    {"add-account", true, {}},
};

const CommandShape* shape_of(std::string_view command) {
    const auto found = std::ranges::find(kShapes, command, &CommandShape::name);
    return found == std::end(kShapes) ? nullptr : &*found;
}

// These words stand alone, while those of is_valued take the next word with them. Whether the
// command allows the option is decided later, by its row in kShapes.
bool is_flag(std::string_view word) { return word == "--json" || word == "--yes" || word == "--stdin"; }
bool is_valued(std::string_view word) {
    return word == "--socket" || word == "--accounts" || word == "--for" || word == "--reason";
}

// Gives the fallback for a member that is absent or not a string, where value() would throw on a
// wrong type.
std::string text_or(const nlohmann::json& value, std::string_view key, std::string_view fallback = "-") {
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) {
        return std::string(fallback);
    }
    return member->get<std::string>();
}

// Shows the largest units and drops the rest: 93784 seconds are 86400 + 7200 + 180 + 4 and give
// "1d 2h 3m", 3600 give "1h 0m", 59 give "0m 59s".
std::string duration_text(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t hours = seconds % 86400 / 3600;
    const std::uint64_t minutes = seconds % 3600 / 60;
    if (days > 0) {
        return fmt::format("{}d {}h {}m", days, hours, minutes);
    }
    if (hours > 0) {
        return fmt::format("{}h {}m", hours, minutes);
    }
    return fmt::format("{}m {}s", minutes, seconds % 60);
}

std::string describe_status(const nlohmann::json& answer) {
    // The fallback's type is also the type read: a plain 0 would read the uptime as an int.
    std::string text = fmt::format("valdrome-server {}, up {}\n", text_or(answer, "version"),
                                   duration_text(answer.value("uptime_seconds", std::uint64_t{0})));
    text += fmt::format("players online: {} ({} lobby connections logged in)\n", answer.value("players_online", 0),
                        answer.value("connections_logged_in", 0));
    text += fmt::format("games open: {}\n", answer.value("games_open", 0));
    // An absent counter gets no line at all, unlike the counts above, which then show 0. The order
    // here is the order printed.
    for (const auto& [key, label] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"relay_forwarded_last_minute", "relay datagrams forwarded in the last minute"},
             {"relay_dropped_last_minute", "relay datagrams dropped in the last minute"},
             {"signups_last_hour", "sign-ups in the last hour"},
             {"logins_last_hour", "log-ins in the last hour"},
             {"push_delivered", "push deliveries"},
             {"push_failed", "push failures"}}) {
        if (const auto value = answer.find(key); value != answer.end() && value->is_number()) {
            text += fmt::format("{}: {}\n", label, value->get<std::uint64_t>());
        }
    }
    text += "listeners:\n";
    for (const auto& listener : answer.value("listeners", nlohmann::json::array())) {
        text += fmt::format("  {:<12} {:<26} {} open of {}\n", text_or(listener, "name"), text_or(listener, "address"),
                            listener.value("open", 0), listener.value("limit", 0));
    }
    text += "stores:\n";
    for (const auto& store : answer.value("stores", nlohmann::json::array())) {
        text += fmt::format("  {:<19} {:>8} entries {:>10} bytes  {}\n", text_or(store, "store"),
                            store.value("entries", 0), store.value("bytes", 0), text_or(store, "path"));
    }
    return text;
}

std::string describe_players(const nlohmann::json& answer) {
    const auto players = answer.value("players", nlohmann::json::array());
    if (players.empty()) {
        return "nobody is online\n";
    }
    // The rows below repeat these widths, so both formats have to change together. A width pads
    // but does not cut: a longer value shifts the rest of its row.
    std::string text = fmt::format("{:<16} {:<16} {:<40} {:<24} {}\n", "NAME", "PERSONA", "ADDRESS", "GAME", "ONLINE SINCE");
    for (const auto& player : players) {
        std::string game = "-";
        if (const auto in_game = player.find("game"); in_game != player.end() && in_game->is_object()) {
            game = fmt::format("#{} {}", in_game->value("id", 0), text_or(*in_game, "name", ""));
        }
        text += fmt::format("{:<16} {:<16} {:<40} {:<24} {}\n", text_or(player, "name"), text_or(player, "persona"),
                            text_or(player, "address"), game, text_or(player, "since_text"));
    }
    return text;
}

// The presence of until_text alone decides: without it the ban has no end. The wording has to fit
// both a row of the ban list and the answer to ban, as in "banned Racer with no end".
std::string ban_end(const nlohmann::json& ban) {
    return ban.contains("until_text") ? fmt::format("until {}", text_or(ban, "until_text")) : "with no end";
}

std::string describe_bans(const nlohmann::json& answer) {
    const auto bans = answer.value("bans", nlohmann::json::array());
    if (bans.empty()) {
        return "nobody is banned\n";
    }
    std::string text;
    for (const auto& ban : bans) {
        // The empty fallback, instead of "-", lets a missing reason drop out together with its
        // colon.
        const std::string reason = text_or(ban, "reason", "");
        text += fmt::format("{} {}{}{}\n", text_or(ban, "name"), ban_end(ban), reason.empty() ? "" : ": ", reason);
    }
    return text;
}

// Serves delete-account both before (would_remove) and after (removed), so its lines must read
// well in either case. The first line stays open until the companions, if there are some, have
// been added to it.
std::string describe_removal(const nlohmann::json& what) {
    std::string text = fmt::format("  the account {} (user ID {})", text_or(what, "name"), what.value("user_id", 0));
    const auto companions = what.value("companions", nlohmann::json::array());
    if (!companions.empty()) {
        std::string names;
        for (const auto& companion : companions) {
            names += names.empty() ? "" : ", ";
            names += companion.get<std::string>();
        }
        text += fmt::format(" and its companions {}", names);
    }
    text += "\n";
    text += fmt::format("  {} saved game log-ins, {} web sessions, {} friend relations, {} push devices\n",
                        what.value("login_tokens", 0), what.value("web_sessions", 0),
                        what.value("friend_relations", 0), what.value("push_devices", 0));
    if (what.value("recovery_code", false)) {
        text += "  the recovery code\n";
    }
    if (what.value("ban", false)) {
        text += "  the ban\n";
    }
    if (const int connections = what.value("lobby_connections", 0); connections > 0) {
        text += fmt::format("  and ends {} lobby connection{}", connections, connections == 1 ? "" : "s");
        if (const auto game = what.find("game"); game != what.end() && game->is_object()) {
            text += fmt::format(", taking the player out of game #{} {}", game->value("id", 0), text_or(*game, "name", ""));
        }
        text += "\n";
    }
    return text;
}

void print_answer(const AdminArgs& args, const nlohmann::json& answer) {
    if (args.json) {
        // An indent of -1 keeps the answer on one line. The replace handler writes U+FFFD for
        // bytes that are not UTF-8, where the default one would throw.
        write_stdout(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        return;
    }
    write_stdout(describe_admin_answer(args, answer));
}

// Sends the request and prints the answer; the exit status.
int call_server(const AdminArgs& args, const std::string& request) {
    auto line = control_call(args.socket_path(), request);
    if (!line) {
        print_failure(fmt::format("admin: no server answers on the control socket: {}", line.error()));
        return kAdminFailed;
    }
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so fails the check below.
    nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
    // The line can carry a new password or recovery code. The parsed answer has its own copy, so
    // this one can go already.
    wipe_string(*line);
    if (!answer.is_object() || !answer.contains("ok")) {
        print_failure("admin: the server's answer is not understood");
        return kAdminFailed;
    }
    // With --json a refusal still reaches standard output as the whole object, besides the error
    // text.
    if (!answer.value("ok", false)) {
        if (args.json) {
            write_stdout(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        }
        print_failure(fmt::format("admin: {}", text_or(answer, "error", "refused")));
        wipe_json(answer);
        return kAdminFailed;
    }
    print_answer(args, answer);
    // A warning comes with an answer whose ok is true, so the exit status stays 0.
    if (const auto warning = answer.find("warning"); warning != answer.end() && warning->is_string()) {
        print_warning(warning->get<std::string>());
    }
    wipe_json(answer);
    return kAdminDone;
}

}  // namespace

std::string_view admin_usage_text() { return kAdminUsageText; }

// The default accounts.txt has no directory, so the socket is then control.sock in the working
// directory, while state/accounts.txt gives state/control.sock. Only the path is used; the
// accounts file is not opened.
std::filesystem::path AdminArgs::socket_path() const {
    if (socket) {
        return *socket;
    }
    return beside_accounts(accounts.value_or("accounts.txt"), kControlSocketName);
}

// Reads all words first and checks them afterwards, because options may stand before the command
// that decides whether they are allowed. The first check that fails gives the error.
std::expected<AdminArgs, std::string> parse_admin_args(std::span<const std::string> arguments) {
    AdminArgs args;
    std::vector<std::string_view> positional;
    std::vector<std::string_view> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Must stay a reference: positional and given keep views into the caller's strings, which
        // a copy made for one turn would leave dangling.
        const std::string& word = arguments[i];
        if (is_flag(word)) {
            // Or-ing keeps what an earlier word set: in "--json --yes" the second turn must not
            // clear json.
            args.json = args.json || word == "--json";
            args.yes = args.yes || word == "--yes";
            args.from_stdin = args.from_stdin || word == "--stdin";
            given.push_back(word);
            continue;
        }
        if (is_valued(word)) {
            if (i + 1 == arguments.size()) {
                return std::unexpected(fmt::format("{} needs a value", word));
            }
            // The next word is taken whatever it looks like, so "--reason --yes" gives the reason
            // "--yes". Moving i past it keeps it from being read again as a NAME. A repeated
            // option keeps its last value.
            const std::string& value = arguments[++i];
            if (word == "--socket") {
                args.socket = value;
            } else if (word == "--accounts") {
                args.accounts = value;
            } else if (word == "--for") {
                args.duration = value;
            } else {
                // Only --reason is left here. A new word in is_valued needs its own branch above,
                // or its value would land in the reason.
                args.reason = value;
            }
            given.push_back(word);
            continue;
        }
        if (word.starts_with("--")) {
            return std::unexpected(fmt::format("unknown option '{}'", word));
        }
        positional.push_back(word);
    }
    if (positional.empty()) {
        return std::unexpected(std::string("admin needs a COMMAND"));
    }
    args.command = positional[0];
    const CommandShape* shape = shape_of(args.command);
    if (!shape) {
        return std::unexpected(fmt::format("unknown admin command '{}'", args.command));
    }
    const std::size_t names = positional.size() - 1;
    if (shape->takes_name && names != 1) {
        return std::unexpected(fmt::format("admin {} needs one NAME", args.command));
    }
    if (!shape->takes_name && names != 0) {
        return std::unexpected(fmt::format("admin {} takes no NAME", args.command));
    }
    if (shape->takes_name) {
        args.name = std::string(positional[1]);
    }
    // Catches options that exist but belong to another command: "kick Racer --for 1h" passes the
    // first loop and is refused here.
    for (std::string_view option : given) {
        const bool common = option == "--json" || option == "--socket" || option == "--accounts";
        if (!common && std::ranges::find(shape->options, option) == shape->options.end()) {
            return std::unexpected(fmt::format("admin {} takes no {}", args.command, option));
        }
    }
    if (args.socket && args.accounts) {
        return std::unexpected(std::string("give --socket or --accounts, not both"));
    }
    return args;
}

// --json, --socket and --accounts stay on this side, and --stdin shows only as the password
// member. The duration goes out as typed, without a check here.
std::string admin_request(const AdminArgs& args, const std::optional<std::string>& password) {
    nlohmann::json request = {{"command", args.command}};
    if (args.name) {
        request["name"] = *args.name;
    }
    if (args.duration) {
        request["for"] = *args.duration;
    }
    if (args.reason) {
        request["reason"] = *args.reason;
    }
    if (args.yes) {
        request["yes"] = true;
    }
    if (password) {
        request["password"] = *password;
    }
    // The request has to be one line: dump escapes a line feed inside a reason. The words may hold
    // any bytes, so those that are not UTF-8 are replaced instead of throwing.
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    wipe_json(request);
    return line;
}

// The command that was sent picks the wording, and call_server comes here only when ok is true.
// Where the answer has no name, name is "-".
std::string describe_admin_answer(const AdminArgs& args, const nlohmann::json& answer) {
    const std::string name = text_or(answer, "name");
    const std::string& command = args.command;
    if (command == "status") {
        return describe_status(answer);
    }
    if (command == "players") {
        return describe_players(answer);
    }
    if (command == "kick") {
        const int ended = answer.value("connections_ended", 0);
        return fmt::format("kicked {}: {} lobby connection{} ended\n", name, ended, ended == 1 ? "" : "s");
    }
    if (command == "ban") {
        return fmt::format("banned {} {}: lobby connections, web sessions and saved log-ins ended\n", name,
                           ban_end(answer));
    }
    if (command == "unban") {
        return fmt::format("{} is no longer banned\n", name);
    }
    if (command == "bans") {
        return describe_bans(answer);
    }
    if (command == "reset-password") {
        std::string text = fmt::format("new password for {}: {}\n", name, text_or(answer, "password"));
        if (answer.contains("recovery_code")) {
            text += fmt::format("new recovery code: {}\n", text_or(answer, "recovery_code"));
        }
        text += "shown once: give it to the player; every web session, saved log-in and push device of theirs "
                "has ended\n";
        return text;
    }
    if (command == "recovery-code") {
        return fmt::format("new recovery code for {}: {}\nshown once: the old code no longer works\n", name,
                           text_or(answer, "recovery_code"));
    }
    if (command == "delete-account") {
        // A dry run has deleted false and its list under would_remove; a real deletion has the
        // list under removed.
        if (!answer.value("deleted", false)) {
            const auto what = answer.value("would_remove", nlohmann::json::object());
            return fmt::format("delete-account would remove:\n{}nothing changed: run it again with --yes to delete\n",
                               describe_removal(what));
        }
        const auto what = answer.value("removed", nlohmann::json::object());
        return fmt::format("deleted:\n{}", describe_removal(what));
    }
    if (command == "add-account") {
        return fmt::format("account {} (user ID {}) created in {}\n", name, answer.value("user_id", 0),
                           text_or(answer, "accounts"));
    }
    // Not reached for the commands now in kShapes, which all return above.
    return answer.dump() + "\n";
}

int run_admin(std::span<const std::string> arguments) {
    // Help counts only as the sole word: "kick --help" is an unknown option and ends with status
    // 2.
    if (arguments.size() == 1 && (arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h")) {
        write_stdout(fmt::format("{}\n", kAdminUsageText));
        return kAdminDone;
    }
    auto args = parse_admin_args(arguments);
    if (!args) {
        print_failure(fmt::format("{}\n{}", args.error(), kAdminUsageText));
        return kAdminUsage;
    }
    std::optional<std::string> password;
    // Comes after the parsing, so a usage error does not wait for standard input. from_stdin can
    // be true for reset-password alone, as the options check refuses --stdin elsewhere.
    if (args->command == "add-account" || args->from_stdin) {
        auto read = read_account_password(STDIN_FILENO);
        if (!read) {
            print_failure(read.error());
            return kAdminFailed;
        }
        password.emplace(read->view());
    }
    std::string request = admin_request(*args, password);
    if (password) {
        wipe_string(*password);
    }
    const int status = call_server(*args, request);
    // Has to wait for call_server, which uses the request by reference.
    wipe_string(request);
    return status;
}

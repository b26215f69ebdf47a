#include "command_line.hpp"

#include "accounts.hpp"
#include "news.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "admin_command.hpp"
#include "capture.hpp"
#include "control_request.hpp"
#include "control_socket.hpp"
#include "user_ids.hpp"
#include "console.hpp"
#include "io_error.hpp"
#include "serve.hpp"
#include "state_lock.hpp"
#include "user_id.hpp"
#include "version.hpp"

namespace {

using Outcome = std::expected<void, std::string>;

// The rules of other modules that the checks rest on.

Outcome check_news_text(std::string_view text) {
    // The News made here is dropped: only whether the text is accepted counts, and the text itself
    // stays in the options.
    if (auto news = News::create(text); !news) {
        return std::unexpected(news.error().to_string());
    }
    return {};
}

Outcome check_account_name(std::string_view name) {
    if (auto parsed = AccountName::parse(name); !parsed) {
        return std::unexpected(parsed.error().to_string());
    }
    return {};
}

std::expected<UserId, std::string> create_account_in_store(const std::filesystem::path& accounts,
                                                           std::string_view name, const Password& password) {
    auto parsed = AccountName::parse(name);
    if (!parsed) {
        return std::unexpected(parsed.error().to_string());
    }
    auto store = MemoryAccounts::open(accounts);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    auto ledger = UserIdLedger::open(beside_accounts(accounts, kUserIdsFileName));
    if (!ledger) {
        return std::unexpected(std::move(ledger.error()));
    }
    if (auto used = (*store)->use_ledger(std::move(*ledger)); !used) {
        return std::unexpected(used.error().to_string());
    }
    auto created = (*store)->create(*parsed, password.view());
    if (!created) {
        return std::unexpected(created.error().to_string());
    }
    return *created;
}

constexpr std::string_view kCaptureUsage =
    "  valdrome-server capture [--tcp PORT]... [--udp PORT]... [--bind ADDR] [--out DIR]\n";
constexpr std::string_view kServeUsage =
    "  valdrome-server serve [--bind ADDR] [--public-address ADDR] [--redirector-port PORT] [--lobby-port PORT]\n"
    "                        [--accounts FILE] [--login-tokens FILE] [--friends FILE] [--bans FILE] [--news TEXT]\n"
    "                        [--captures DIR] [--relay-dump DIR] [--metrics ADDR:PORT] [--log-timestamps]\n"
    "                        [--tls-cert CHAIN.pem --tls-key KEY.pem [--tls-port PORT]\n"
    "                         [--web-origin https://HOST[:PORT] [--web-port PORT] [--web-redirect-port PORT]\n"
    "                          [--acme-webroot DIR] [--web-sessions FILE] [--push-subscriptions FILE]\n"
    "                          [--vapid-key FILE] [--push-test-endpoint URL-PREFIX]]]\n"
    "                        [--control-socket PATH|none]\n";
constexpr std::string_view kAddAccountUsage =
    "  valdrome-server add-account NAME [--accounts FILE]   (password on standard input)\n";
constexpr std::string_view kAdminCommandsUsage =
    "  valdrome-server admin [--socket PATH | --accounts FILE] [--json] COMMAND ...\n"
    "                        (status, players, kick, ban, unban, bans, reset-password, recovery-code,\n"
    "                         delete-account, add-account: valdrome-server admin help)\n";
constexpr std::string_view kHelpUsage = "  valdrome-server --help | --version | COMMAND --help";

const std::string kUsage = fmt::format("usage:\n{}{}{}{}{}", kCaptureUsage, kServeUsage, kAddAccountUsage,
                                       kAdminCommandsUsage, kHelpUsage);

// One command's usage, for COMMAND --help, with its final line break.
std::string command_usage(std::string_view lines) { return fmt::format("usage:\n{}", lines); }

// One option of a command: its exact name and how its value is stored in the record.
using Value = const std::string&;

template <typename Record>
struct Option {
    std::string_view name;
    Outcome (*store)(Record& record, Value value);
    bool flag = false;  // takes no value; `store` gets an empty one
};

template <typename Record>
Outcome read_options(std::span<const std::string> arguments, std::span<const Option<Record>> table,
                     Record& record) {
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        // A flag stands alone; every other option is a pair.
        if (const auto flag = std::ranges::find(table, std::string_view(name), &Option<Record>::name);
            flag != table.end() && flag->flag) {
            if (auto stored = flag->store(record, std::string()); !stored) {
                return stored;
            }
            --i;
            continue;
        }
        // The value is taken before the name is looked at, so a lone unknown word at the end
        // also reports that it needs a value.
        if (i + 1 == arguments.size()) {
            return std::unexpected(fmt::format("{} needs a value", name));
        }
        const std::string& value = arguments[i + 1];
        const auto option = std::ranges::find(table, std::string_view(name), &Option<Record>::name);
        if (option == table.end()) {
            return std::unexpected(fmt::format("unknown option '{}'", name));
        }
        if (auto stored = option->store(record, value); !stored) {
            return stored;
        }
    }
    return {};
}

// The field is written only after the text has parsed, so a bad value leaves the default or the
// earlier port in place.
Outcome store_port(std::uint16_t& field, const std::string& value) {
    auto port = parse_port(value);
    if (!port) {
        return std::unexpected(std::move(port.error()));
    }
    field = *port;
    return {};
}

// Each use of the option adds one port, in the order given; duplicates are kept.
Outcome append_port(std::vector<std::uint16_t>& ports, const std::string& value) {
    auto port = parse_port(value);
    if (!port) {
        return std::unexpected(std::move(port.error()));
    }
    ports.push_back(*port);
    return {};
}

// `serve` hands out what it binds, so its addresses are IPv4 in dotted-quad form only.
Outcome store_ipv4(IpAddress& field, const std::string& value) {
    auto address = IpAddress::parse_v4(value);
    if (!address) {
        return std::unexpected(fmt::format("bad IPv4 address '{}'", value));
    }
    field = *address;
    return {};
}

// Parses into a local first, so the optional becomes set only by a valid address and stays empty
// after a failure.
Outcome store_ipv4(std::optional<IpAddress>& field, const std::string& value) {
    IpAddress address;
    if (auto stored = store_ipv4(address, value); !stored) {
        return stored;
    }
    field = address;
    return {};
}

// ADDR:PORT with a dotted-quad IPv4 address, or [IPv6]:PORT.
Outcome store_listen_address(std::optional<SocketAddress>& field, const std::string& value) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
        return std::unexpected(fmt::format("bad listening address '{}': give ADDR:PORT", value));
    }
    std::string_view host = std::string_view(value).substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    const auto address = bracketed ? IpAddress::parse(host) : IpAddress::parse_v4(host);
    if (!address || (bracketed && !address->v6)) {
        return std::unexpected(fmt::format("bad listening address '{}': give ADDR:PORT", value));
    }
    auto port = parse_port(std::string_view(value).substr(colon + 1));
    if (!port) {
        return std::unexpected(std::move(port.error()));
    }
    field = SocketAddress{*address, *port};
    return {};
}

// Serves strings, paths and optionals of them by plain assignment. An empty value is stored like
// any other, so an optional then counts as given; check_serve_args has to treat an empty
// --web-origin separately for this reason.
template <typename Field>
Outcome store_text(Field& field, const std::string& value) {
    field = value;
    return {};
}

constexpr Option<ServeOptions> kServeOptions[] = {
    {"--bind", [](ServeOptions& o, Value v) { return store_ipv4(o.args.bind, v); }},
    {"--public-address", [](ServeOptions& o, Value v) { return store_ipv4(o.args.public_address, v); }},
    {"--redirector-port", [](ServeOptions& o, Value v) { return store_port(o.args.redirector_port, v); }},
    {"--lobby-port", [](ServeOptions& o, Value v) { return store_port(o.args.lobby_port, v); }},
    {"--accounts", [](ServeOptions& o, Value v) { return store_text(o.args.accounts, v); }},
    {"--login-tokens", [](ServeOptions& o, Value v) { return store_text(o.args.login_tokens, v); }},
    {"--friends", [](ServeOptions& o, Value v) { return store_text(o.args.friends, v); }},
    {"--bans", [](ServeOptions& o, Value v) { return store_text(o.args.bans, v); }},
    {"--news", [](ServeOptions& o, Value v) { return store_text(o.args.news, v); }},
    {"--captures", [](ServeOptions& o, Value v) { return store_text(o.args.captures, v); }},
    {"--relay-dump", [](ServeOptions& o, Value v) { return store_text(o.args.relay_dump, v); }},
    {"--tls-cert", [](ServeOptions& o, Value v) { return store_text(o.tls_cert, v); }},
    {"--tls-key", [](ServeOptions& o, Value v) { return store_text(o.tls_key, v); }},
    {"--tls-port", [](ServeOptions& o, Value v) { return store_port(o.tls_port, v); }},
    {"--web-origin", [](ServeOptions& o, Value v) { return store_text(o.web_origin, v); }},
    {"--web-port", [](ServeOptions& o, Value v) { return store_port(o.web.web_port, v); }},
    {"--web-redirect-port", [](ServeOptions& o, Value v) { return store_port(o.web.redirect_port, v); }},
    {"--acme-webroot", [](ServeOptions& o, Value v) { return store_text(o.web.acme_webroot, v); }},
    {"--web-sessions", [](ServeOptions& o, Value v) { return store_text(o.web.web_sessions, v); }},
    {"--push-subscriptions", [](ServeOptions& o, Value v) { return store_text(o.web.push_subscriptions, v); }},
    {"--vapid-key", [](ServeOptions& o, Value v) { return store_text(o.web.vapid_key, v); }},
    {"--push-test-endpoint", [](ServeOptions& o, Value v) { return store_text(o.web.push_test_endpoint, v); }},
    {"--control-socket", [](ServeOptions& o, Value v) { return store_text(o.args.control_socket, v); }},
    {"--metrics", [](ServeOptions& o, Value v) { return store_listen_address(o.args.metrics, v); }},
    {"--log-timestamps",
     [](ServeOptions& o, Value) -> Outcome {
         o.args.log_timestamps = true;
         return {};
     },
     true},
};

// Unlike serve, --bind here goes through the general IpAddress::parse instead of the IPv4-only
// helper, and has its own error text.
constexpr Option<CaptureArgs> kCaptureOptions[] = {
    {"--tcp", [](CaptureArgs& a, Value v) { return append_port(a.tcp_ports, v); }},
    {"--udp", [](CaptureArgs& a, Value v) { return append_port(a.udp_ports, v); }},
    {"--out", [](CaptureArgs& a, Value v) { return store_text(a.out, v); }},
    {"--bind",
     [](CaptureArgs& a, Value v) -> Outcome {
         auto address = IpAddress::parse(v);
         if (!address) {
             return std::unexpected(fmt::format("bad address '{}'", v));
         }
         a.bind = *address;
         return {};
     }},
};

constexpr Option<AddAccountArgs> kAddAccountOptions[] = {
    {"--accounts", [](AddAccountArgs& a, Value v) { return store_text(a.accounts, v); }},
};

Outcome check_tls_files(const ServeOptions& options) {
    // True when exactly one of the two was given; both or neither pass.
    if (options.tls_cert.has_value() != options.tls_key.has_value()) {
        return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    return {};
}

// Without an origin the options that would change what is stored or where pushes go are
// refused; the others are accepted and have no effect.
Outcome check_website_options(const ServeOptions& options, bool has_origin, bool has_tls) {
    if (!has_origin) {
        if (options.web.web_sessions || options.web.push_test_endpoint) {
            return std::unexpected(std::string("website options need --web-origin"));
        }
        return {};
    }
    if (!has_tls) {
        return std::unexpected(
            std::string("--web-origin needs --tls-cert and --tls-key: the website is served over HTTPS only"));
    }
    const auto& endpoint = options.web.push_test_endpoint;
    // Reached only with an origin and TLS. An option given with an empty value is refused here as
    // well, since an empty text does not end with a slash.
    if (endpoint && !endpoint->ends_with('/')) {
        return std::unexpected(std::string("--push-test-endpoint must end with '/'"));
    }
    return {};
}

Outcome check_handed_out_address(const ServeArgs& args) {
    if (args.handed_out().is_unspecified()) {
        return std::unexpected(std::string(
            "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach"));
    }
    return {};
}

// Appends one byte to a secret text; when the text must grow, the old buffer is wiped before it
// is given back, so no copy of the secret stays behind in freed memory.
void append_secret(std::string& text, char byte) {
    // Growth is done by hand at the moment the buffer is full, because push_back would otherwise
    // reallocate on its own and free the old buffer with the text still in it.
    if (text.size() == text.capacity()) {
        std::string larger;
        // Doubling relies on a capacity above zero, which read_line ensures by reserving first: a
        // full buffer of 128 bytes is replaced by one of at least 256.
        larger.reserve(text.capacity() * 2);
        larger.assign(text);
        // The order matters: the text is copied out before the wipe, and the wipe comes before the
        // swap, after which the old buffer belongs to the local string and is freed at the end of
        // the block.
        wipe_string(text);
        text.swap(larger);
    }
    text.push_back(byte);
}

// One line up to and including its line feed, or up to the end of input. Read one byte at a time
// so that nothing past the line is taken from the descriptor.
std::expected<void, IoError> read_line(int fd, std::string& line) {
    constexpr std::size_t kUsualLine = 128;
    // Reserving up front lets a line of ordinary length be read without any move to a larger
    // buffer.
    line.reserve(kUsualLine);
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0) {
            // A signal arrived before a byte was read, so nothing is lost by trying again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        // End of input is a success, so a password piped in without a line feed works. Wholly
        // empty input gives an empty line, which is left to the password rules.
        if (got == 0) {
            return {};
        }
        // Stored before the line feed test, so the line keeps its ending; strip_line_end takes it
        // off later.
        append_secret(line, byte);
        if (byte == '\n') {
            return {};
        }
    }
}

Outcome run_serve_command(std::span<const std::string> options) {
    auto args = parse_serve_args(options);
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    configure_console(args->log_timestamps);
    if (auto served = run_serve(std::move(*args)); !served) {
        return std::unexpected(std::move(served.error().text));
    }
    return {};
}

Outcome run_capture_command(std::span<const std::string> options) {
    auto args = parse_capture_args(options);
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    // The capture tool warns about a non-loopback address itself.
    return run_capture(*args);
}

Outcome create_account_through_server(const AddAccountArgs& args, const Password& password) {
    const auto socket = beside_accounts(args.accounts, kControlSocketName);
    nlohmann::json request = {{"command", "add-account"}, {"name", args.name}, {"password", password.view()}};
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    wipe_json(request);
    auto answer = control_call(socket, line);
    wipe_string(line);
    if (!answer) {
        return std::unexpected(fmt::format("a server holds {} but does not answer on its control socket: {}",
                                           args.accounts.string(), answer.error()));
    }
    const nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
    if (!parsed.is_object() || !parsed.value("ok", false)) {
        return std::unexpected(parsed.is_object() ? parsed.value("error", std::string("refused"))
                                                  : std::string("the server's answer is not understood"));
    }
    write_stdout(fmt::format("account {} (user ID {}) created in {} by the running server\n", parsed.value("name", args.name),
                             parsed.value("user_id", 0), args.accounts.string()));
    return {};
}

Outcome run_add_account_command(std::span<const std::string> arguments) {
    auto args = parse_add_account_args(arguments);
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    if (auto name = check_account_name(args->name); !name) {
        return name;
    }
    // The password wipes itself when it goes out of scope, whatever the store said.
    auto password = read_account_password(STDIN_FILENO);
    if (!password) {
        return std::unexpected(std::move(password.error()));
    }
    // A running server owns the files: the account is made through it, or the next save the
    // server makes would erase it. Without one, the lock keeps a server from starting meanwhile.
    auto lock = StateLock::acquire(state_lock_path(args->accounts));
    if (!lock) {
        if (lock.error().kind != StateLockError::Kind::Held) {
            return std::unexpected(lock.error().to_string());
        }
        return create_account_through_server(*args, *password);
    }
    auto user = create_account_in_store(args->accounts, args->name, *password);
    if (!user) {
        return std::unexpected(std::move(user.error()));
    }
    write_stdout(
        fmt::format("account {} (user ID {}) created in {}\n", args->name, *user, args->accounts.string()));
    return {};
}

// `COMMAND --help`: the option first, or `-h` alone.
bool asks_for_help(std::span<const std::string> rest) {
    return !rest.empty() && (rest[0] == "--help" || (rest[0] == "-h" && rest.size() == 1));
}

Outcome print_help(std::string_view command) {
    if (command == "serve") {
        write_stdout(command_usage(kServeUsage));
    } else if (command == "capture") {
        write_stdout(command_usage(kCaptureUsage));
    } else if (command == "add-account") {
        write_stdout(command_usage(kAddAccountUsage));
    } else if (command == "admin") {
        write_stdout(fmt::format("{}\n", admin_usage_text()));
    } else {
        write_stdout(fmt::format("{}\n", kUsage));
    }
    return {};
}

Outcome run_command(std::string_view command, std::span<const std::string> rest) {
    if (command == "--help" || command == "-h" || command == "help") {
        return print_help(rest.empty() ? std::string_view() : std::string_view(rest[0]));
    }
    if (command == "--version") {
        write_stdout(fmt::format("valdrome-server {}\n", program_version()));
        return {};
    }
    const bool known = command == "serve" || command == "capture" || command == "add-account";
    if (known && asks_for_help(rest)) {
        return print_help(command);
    }
    if (command == "serve") {
        return run_serve_command(rest);
    }
    if (command == "capture") {
        return run_capture_command(rest);
    }
    if (command == "add-account") {
        return run_add_account_command(rest);
    }
    return std::unexpected(kUsage);
}

}  // namespace

std::string_view usage_text() { return kUsage; }

// Accepts decimal digits with at most one leading plus: "+80" gives 80, while "++80", "-1" and
// "80x" are refused. The 16-bit type sets the upper bound, so 65535 passes and 65536 is reported
// as out of range. Port 0 is accepted.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint16_t port = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, port);
    // from_chars takes no sign and no blanks, so after the one optional "+" only digits remain.
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::unexpected(fmt::format("bad port '{}'", text));
    }
    return port;
}

// Converts single values only. The result may still break the rules that join several options, so
// it has to pass check_serve_args before use.
std::expected<ServeOptions, std::string> read_serve_options(std::span<const std::string> options) {
    ServeOptions read;
    if (auto stored = read_options<ServeOptions>(options, kServeOptions, read); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return read;
}

// Takes the options by value because it moves their parts into the result. The TLS pair is checked
// first, since has_tls looks at the certificate alone and stands for both files from then on.
std::expected<ServeArgs, std::string> check_serve_args(ServeOptions options) {
    if (auto checked = check_tls_files(options); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const bool has_tls = options.tls_cert.has_value();
    // An empty origin counts as none, so --web-origin "" leaves the website off.
    const bool has_origin = options.web_origin && !options.web_origin->empty();
    if (auto checked = check_website_options(options, has_origin, has_tls); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = check_news_text(options.args.news); !checked) {
        return std::unexpected(fmt::format("--news: {}", checked.error()));
    }

    // Moves out only the args member; the TLS and website values in options are still intact and
    // are moved separately below.
    ServeArgs args = std::move(options.args);
    if (has_tls) {
        // Reading the key without a test is valid because check_tls_files has established that it
        // is present whenever the certificate is. Without TLS a given --tls-port is dropped.
        args.tls = TlsArgs{std::move(*options.tls_cert), std::move(*options.tls_key), options.tls_port};
    }
    if (has_origin) {
        // The website options move over first and the origin is then set inside them; the other
        // way round there would be no web value to hold it. Without an origin they are left
        // behind, which is why the accepted ones have no effect.
        args.web = std::move(options.web);
        args.web->origin = std::move(*options.web_origin);
    }
    if (auto checked = check_handed_out_address(args); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (args.relay_dump && args.tls) {
        return std::unexpected(
            std::string("--relay-dump records players' traffic: local development only, not with --tls-cert"));
    }
    return args;
}

std::expected<ServeArgs, std::string> parse_serve_args(std::span<const std::string> options) {
    auto read = read_serve_options(options);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return check_serve_args(std::move(*read));
}

// The ports have no usable default, so a capture with neither kind is refused after all options
// have been read; one port of either kind is enough.
std::expected<CaptureArgs, std::string> parse_capture_args(std::span<const std::string> options) {
    CaptureArgs args;
    if (auto stored = read_options<CaptureArgs>(options, kCaptureOptions, args); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    if (args.tcp_ports.empty() && args.udp_ports.empty()) {
        return std::unexpected(std::string("give at least one --tcp or --udp port"));
    }
    return args;
}

std::expected<AddAccountArgs, std::string> parse_add_account_args(std::span<const std::string> arguments) {
    // A single "-" or a name like "-x" is still a name, left to the name rules.
    if (arguments.empty() || (arguments[0].size() >= 2 && arguments[0].starts_with("--"))) {
        return std::unexpected(std::string("add-account needs a NAME"));
    }
    // The name is copied as it stands and not judged here; run_add_account_command applies the
    // name rules.
    AddAccountArgs args;
    args.name = arguments[0];
    // With only a name the remaining span is empty, so no option is read and the default accounts
    // path stays.
    if (auto stored = read_options<AddAccountArgs>(arguments.subspan(1), kAddAccountOptions, args); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return args;
}

// Removes every trailing carriage return and line feed, not just one pair, and keeps blanks and
// inner characters. For "abc\r\n" the last kept index is 2, so the first 3 characters remain; a
// line of only line ends gives an empty view. The result points into the caller's text and must
// not outlive it.
std::string_view strip_line_end(std::string_view line) {
    const auto last_kept = line.find_last_not_of("\r\n");
    return last_kept == std::string_view::npos ? line.substr(0, 0) : line.substr(0, last_kept + 1);
}

std::expected<Password, std::string> read_account_password(int fd) {
    std::string line;
    if (auto read = read_line(fd, line); !read) {
        // A read can fail part way through a line, so the characters already collected are wiped
        // on this path too.
        wipe_string(line);
        return std::unexpected(fmt::format("reading the password: {}", read.error().text));
    }
    // The view passed in points into line, so the wipe has to come after this call. It also comes
    // before the result is looked at, so that a refused password is wiped as well.
    auto password = Password::create(strip_line_end(line));
    wipe_string(line);
    if (!password) {
        return std::unexpected(
            fmt::format("password not usable in the game: {}", password.error().to_string()));
    }
    return std::move(*password);
}

int run_main(int argc, char** argv) {
    try {
        // The program's own name is skipped.
        const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
        if (arguments.empty()) {
            print_failure(kUsage);
            return 1;
        }
        // Under the journal every line gets its priority from here on; timestamps are an option
        // of `serve`, turned on when its options have been read.
        configure_console(false);
        const auto rest = std::span<const std::string>(arguments).subspan(1);
        if (arguments[0] == "admin") {
            return run_admin(rest);
        }
        if (auto outcome = run_command(arguments[0], rest); !outcome) {
            print_failure(outcome.error());
            return 1;
        }
        return 0;
    } catch (const std::exception& fault) {
        print_failure(fault.what());
        return 1;
    }
}

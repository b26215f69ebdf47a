#include "command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// One argument list and the whole message it must be refused with. The comparison is for equality,
// so rewording a message in the parser means changing its rows here.
struct RefusalRow {
    Arguments arguments;
    std::string message;
};

// Brackets keep empty arguments and stray spaces visible in a failure report: {"--web-port", ""}
// becomes "[--web-port][]". An empty list gives an empty text.
std::string describe(const Arguments& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += "[" + argument + "]";
    }
    return text;
}

// A complete certificate and key pair. Rows that aim at a later check need it to get past the
// checks for TLS.
const Arguments kTls = {"--tls-cert", "chain.pem", "--tls-key", "key.pem"};

// The list is taken by value, so the insertion changes a copy and not the row. The pair goes in
// front, which leaves the options under test last in reading order.
Arguments with_tls(Arguments arguments) {
    arguments.insert(arguments.begin(), kTls.begin(), kTls.end());
    return arguments;
}

// For lists that must be accepted. The text after << is evaluated only when the expectation fails,
// so error() is read only when there is an error. ASSERT_TRUE cannot stand here because it returns
// without a value; after a failure the caller goes on with a default record instead, and the test
// still counts as failed.
ServeArgs serve_ok(const Arguments& arguments) {
    auto args = parse_serve_args(arguments);
    EXPECT_TRUE(args.has_value()) << describe(arguments) << ": " << args.error();
    return args.value_or(ServeArgs{});
}

// --- ports ---

TEST(CommandLinePort, AcceptsDecimalWithOptionalPlus) {
    // Both ends of the range are here, each sign form included. "00080" must give 80: leading
    // zeros neither switch to octal nor count against a length.
    const std::vector<std::pair<std::string, std::uint16_t>> rows = {
        {"+10901", 10901}, {"10901", 10901}, {"0", 0}, {"65535", 65535}, {"00080", 80}, {"+0", 0},
    };
    for (const auto& [text, port] : rows) {
        auto parsed = parse_port(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, port) << text;
    }
}

TEST(CommandLinePort, RefusesEverythingElseNamingTheValue) {
    // 65536 is the first number past the range, and the twenty nines do not fit in 64 bits, so a
    // sum that wrapped around could not pass unnoticed. "-0" is refused although its value would
    // be in range, since plus is the only sign allowed. The full-width digit is not an ASCII
    // digit.
    for (const std::string text : {"-1", "65536", "70000", "", " 1", "1 ", "+", "++1", "+-1", "-0", "0x10", "1e3",
                                   "１", "99999999999999999999"}) {
        auto parsed = parse_port(text);
        ASSERT_FALSE(parsed.has_value()) << "'" << text << "'";
        // The value comes back untrimmed: " 1" must give "bad port ' 1'", with the space inside
        // the quotes.
        EXPECT_EQ(parsed.error(), "bad port '" + text + "'");
    }
}

// --- serve ---

TEST(CommandLineServe, RefusalsInReadingOrderAndCheckOrder) {
    const std::vector<RefusalRow> rows = {
        // Option reading.
        {{"--lobby-port"}, "--lobby-port needs a value"},
        {{"--bogus"}, "--bogus needs a value"},
        {{"--news", "x", "--bogus"}, "--bogus needs a value"},
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"--Bind", "127.0.0.1"}, "unknown option '--Bind'"},
        {{"--tcp", "1"}, "unknown option '--tcp'"},
        {{"-h", "x"}, "unknown option '-h'"},
        {{"--lobby-port", "70000"}, "bad port '70000'"},
        {{"--redirector-port", "-1"}, "bad port '-1'"},
        {{"--tls-port", " 1"}, "bad port ' 1'"},
        {{"--web-port", ""}, "bad port ''"},
        {{"--web-redirect-port", "65536"}, "bad port '65536'"},
        {{"--bind", "::1"}, "bad IPv4 address '::1'"},
        {{"--bind", "localhost"}, "bad IPv4 address 'localhost'"},
        {{"--bind", "127.0.0.1 "}, "bad IPv4 address '127.0.0.1 '"},
        {{"--public-address", "1.2.3"}, "bad IPv4 address '1.2.3'"},
        // The first error ends the reading; nothing after it is looked at.
        {{"--lobby-port", "x", "--bogus"}, "bad port 'x'"},
        {{"--bogus", "1", "--lobby-port", "x"}, "unknown option '--bogus'"},
        // A reading error comes before every check.
        {{"--tls-cert", "c.pem", "--bogus"}, "--bogus needs a value"},
        // Check 1: the TLS files.
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-key", "k.pem", "--tls-port", "1"}, "--tls-cert and --tls-key go together"},
        {{"--tls-cert", "c.pem", "--web-sessions", "s.txt", "--bind", "0.0.0.0"},
         "--tls-cert and --tls-key go together"},
        // Check 2: website options without an origin.
        {{"--web-sessions", "s.txt"}, "website options need --web-origin"},
        {{"--web-origin", "", "--web-sessions", "s.txt"}, "website options need --web-origin"},
        {{"--push-test-endpoint", "https://push.example/"}, "website options need --web-origin"},
        {{"--web-origin", "https://a.example", "--web-origin", "", "--web-sessions", "s.txt"},
         "website options need --web-origin"},
        {{"--web-sessions", "s.txt", "--bind", "0.0.0.0"}, "website options need --web-origin"},
        // Check 3: an origin needs TLS, and a test endpoint must end in "/".
        {{"--web-origin", "https://a.example"},
         "--web-origin needs --tls-cert and --tls-key: the website is served over HTTPS only"},
        {{"--web-origin", "https://a.example", "--bind", "0.0.0.0"},
         "--web-origin needs --tls-cert and --tls-key: the website is served over HTTPS only"},
        {with_tls({"--web-origin", "https://a.example", "--push-test-endpoint", "https://push.example/x"}),
         "--push-test-endpoint must end with '/'"},
        {with_tls({"--web-origin", "https://a.example", "--push-test-endpoint", ""}),
         "--push-test-endpoint must end with '/'"},
        {with_tls({"--web-origin", "https://a.example", "--push-test-endpoint", "/x", "--bind", "0.0.0.0"}),
         "--push-test-endpoint must end with '/'"},
        // Check 5: the handed-out address.
        {{"--bind", "0.0.0.0"},
         "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach"},
        {{"--public-address", "0.0.0.0"},
         "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach"},
        {{"--bind", "0.0.0.0", "--public-address", "0.0.0.0"},
         "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach"},
        {with_tls({"--bind", "0.0.0.0", "--relay-dump", "dump"}),
         "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach"},
        // Check 6: no recording of players' traffic behind TLS.
        {with_tls({"--relay-dump", "dump"}),
         "--relay-dump records players' traffic: local development only, not with --tls-cert"},
    };
    // ASSERT_FALSE ends the test at the first list that is wrongly accepted, because error() must
    // not be read from a result that holds a value. EXPECT_EQ lets the loop go on, so one run
    // shows every wrong message.
    for (const auto& row : rows) {
        auto args = parse_serve_args(row.arguments);
        ASSERT_FALSE(args.has_value()) << describe(row.arguments);
        EXPECT_EQ(args.error(), row.message) << describe(row.arguments);
    }
}

TEST(CommandLineServe, DefaultsWithoutOptions) {
    const ServeArgs args = serve_ok({});
    EXPECT_EQ(args.accounts, "accounts.txt");
    EXPECT_EQ(args.news, "communism will win");
    EXPECT_EQ(args.captures, "captures");
    EXPECT_FALSE(args.login_tokens);
    EXPECT_FALSE(args.friends);
    EXPECT_FALSE(args.relay_dump);
    EXPECT_FALSE(args.tls);
    EXPECT_FALSE(args.web);
    EXPECT_EQ(args.bind, IpAddress::v4({127, 0, 0, 1}));
    EXPECT_EQ(args.redirector_port, 21841);
    EXPECT_EQ(args.lobby_port, 10901);
    EXPECT_FALSE(args.public_address);
    EXPECT_FALSE(args.metrics);
    EXPECT_FALSE(args.log_timestamps);
}

TEST(CommandLineServe, MetricsAddressAndTheTimestampFlag) {
    const ServeArgs v4 = serve_ok({"--log-timestamps", "--metrics", "127.0.0.1:9101", "--lobby-port", "1"});
    EXPECT_EQ(v4.metrics, (SocketAddress{IpAddress::v4({127, 0, 0, 1}), 9101}));
    EXPECT_TRUE(v4.log_timestamps);
    EXPECT_EQ(v4.lobby_port, 1);
    const ServeArgs v6 = serve_ok({"--metrics", "[::1]:9101", "--log-timestamps"});
    EXPECT_EQ(v6.metrics, (SocketAddress{*IpAddress::parse("::1"), 9101}));
    EXPECT_TRUE(v6.log_timestamps);

    const std::vector<RefusalRow> rows = {
        {{"--metrics"}, "--metrics needs a value"},
        {{"--metrics", "9101"}, "bad listening address '9101': give ADDR:PORT"},
        {{"--metrics", "localhost:9101"}, "bad listening address 'localhost:9101': give ADDR:PORT"},
        {{"--metrics", "::1:9101"}, "bad listening address '::1:9101': give ADDR:PORT"},
        {{"--metrics", "[127.0.0.1]:9101"}, "bad listening address '[127.0.0.1]:9101': give ADDR:PORT"},
        {{"--metrics", "127.0.0.1:"}, "bad port ''"},
        {{"--metrics", "127.0.0.1:70000"}, "bad port '70000'"},
        // The flag takes no value: what follows is the next option.
        {{"--log-timestamps", "yes"}, "yes needs a value"},
    };
    for (const auto& row : rows) {
        auto args = parse_serve_args(row.arguments);
        ASSERT_FALSE(args.has_value()) << describe(row.arguments);
        EXPECT_EQ(args.error(), row.message) << describe(row.arguments);
    }
}

TEST(CommandLineServe, ValueIsTakenWhateverItLooksLike) {
    // If the reader took "--bind" for a name here, --news would be left without a value and the
    // list would be refused.
    const ServeArgs alone = serve_ok({"--news", "--bind"});
    EXPECT_EQ(alone.news, "--bind");
    EXPECT_EQ(alone.bind, IpAddress::v4({127, 0, 0, 1}));

    // The reading goes on after the value.
    const ServeArgs followed = serve_ok({"--news", "--bind", "--bind", "127.0.0.2", "--lobby-port", "+10901"});
    EXPECT_EQ(followed.news, "--bind");
    EXPECT_EQ(followed.bind, IpAddress::v4({127, 0, 0, 2}));
    EXPECT_EQ(followed.lobby_port, 10901);
}

// Each expected value differs from the default and from the other values, so an option that is
// dropped or stored in the wrong field shows up. --accounts is given twice to prove that the later
// value replaces the earlier one.
TEST(CommandLineServe, EveryPlainOptionIsStoredAndTheLastValueWins) {
    const ServeArgs args = serve_ok({"--accounts", "first.txt", "--accounts", "data/accounts.txt",
                                     "--news", "hello", "--captures", "caps", "--login-tokens", "t.txt",
                                     "--friends", "f.txt", "--relay-dump", "relay", "--bind", "127.0.0.9",
                                     "--redirector-port", "1", "--lobby-port", "0",
                                     "--public-address", "192.0.2.7"});
    EXPECT_EQ(args.accounts, "data/accounts.txt");
    EXPECT_EQ(args.news, "hello");
    EXPECT_EQ(args.captures, "caps");
    // An optional equals a plain path only when it holds one with the same value, so no separate
    // check for presence is needed.
    EXPECT_EQ(args.login_tokens, std::filesystem::path("t.txt"));
    EXPECT_EQ(args.friends, std::filesystem::path("f.txt"));
    EXPECT_EQ(args.relay_dump, std::filesystem::path("relay"));
    EXPECT_EQ(args.bind, IpAddress::v4({127, 0, 0, 9}));
    EXPECT_EQ(args.redirector_port, 1);
    // Zero is an accepted port and is stored as given, not replaced by the default 10901.
    EXPECT_EQ(args.lobby_port, 0);
    EXPECT_EQ(args.public_address, IpAddress::v4({192, 0, 2, 7}));
}

TEST(CommandLineServe, AnyBindAddressPassesWithARealPublicAddress) {
    const ServeArgs args = serve_ok({"--bind", "0.0.0.0", "--public-address", "192.0.2.7"});
    EXPECT_TRUE(args.bind.is_unspecified());
    EXPECT_EQ(args.handed_out(), IpAddress::v4({192, 0, 2, 7}));
}

TEST(CommandLineServe, TlsRecordExactlyWhenBothFilesAreGiven) {
    // A TLS port without either file is neither an error nor a reason to create the record. In the
    // refusal table the same option next to a lone key is refused, and the lone key is the cause.
    const ServeArgs plain = serve_ok({"--tls-port", "9"});
    EXPECT_FALSE(plain.tls);

    // The tunnel port keeps its own default whatever the redirector port is.
    const ServeArgs tls = serve_ok({"--redirector-port", "5", "--tls-key", "k.pem", "--tls-cert", "c.pem"});
    // The key was given before the certificate, so the order of the two does not matter. The check
    // is an ASSERT because the next lines dereference the record.
    ASSERT_TRUE(tls.tls);
    EXPECT_EQ(tls.tls->cert, "c.pem");
    EXPECT_EQ(tls.tls->key, "k.pem");
    EXPECT_EQ(tls.tls->port, 21841);

    // An empty value still counts as given; loading the file is start-up's business.
    const ServeArgs empty = serve_ok({"--tls-cert", "", "--tls-key", "", "--tls-port", "443"});
    ASSERT_TRUE(empty.tls);
    EXPECT_EQ(empty.tls->port, 443);
}

TEST(CommandLineServe, WebsiteOptionsWithoutOriginHaveNoEffect) {
    // --web-sessions and --push-test-endpoint are left out on purpose: the refusal table shows
    // that these two are refused without an origin, while the options here are dropped silently.
    // An empty origin counts as none, even when both TLS files are given.
    for (const Arguments& arguments : std::vector<Arguments>{
             {"--vapid-key", "v.txt"},
             {"--acme-webroot", "acme", "--push-subscriptions", "p.txt", "--web-port", "1", "--web-redirect-port", "2"},
             {"--web-origin", ""},
             with_tls({"--vapid-key", "v.txt", "--web-origin", ""}),
         }) {
        const ServeArgs args = serve_ok(arguments);
        EXPECT_FALSE(args.web) << describe(arguments);
    }
    // Their values are still read as strictly as ever.
    EXPECT_EQ(parse_serve_args(Arguments{"--web-port", "x"}).error(), "bad port 'x'");
}

TEST(CommandLineServe, WebsiteRecordWithOriginAndTls) {
    // with_tls is needed because an origin without TLS is refused. The endpoint ends in "/" to
    // pass its own check, and both ports differ from the defaults 443 and 80, so a value that is
    // not carried over is noticed.
    const ServeArgs args = serve_ok(with_tls({"--web-origin", "https://race.example:8443", "--web-port", "8443",
                                              "--web-redirect-port", "0", "--acme-webroot", "acme-root",
                                              "--web-sessions", "ws.txt", "--push-subscriptions", "ps.txt",
                                              "--vapid-key", "vk.txt", "--push-test-endpoint",
                                              "https://push.example/x/"}));
    ASSERT_TRUE(args.tls);
    ASSERT_TRUE(args.web);
    EXPECT_EQ(args.web->origin, "https://race.example:8443");
    EXPECT_EQ(args.web->web_port, 8443);
    // Zero is kept as a given value and does not fall back to 80.
    EXPECT_EQ(args.web->redirect_port, 0);
    EXPECT_EQ(args.web->acme_webroot, std::filesystem::path("acme-root"));
    EXPECT_EQ(args.web->web_sessions, std::filesystem::path("ws.txt"));
    EXPECT_EQ(args.web->push_subscriptions, std::filesystem::path("ps.txt"));
    EXPECT_EQ(args.web->vapid_key, std::filesystem::path("vk.txt"));
    EXPECT_EQ(args.web->push_test_endpoint, std::string("https://push.example/x/"));
}

TEST(CommandLineServe, WebsiteDefaultsStayAbsent) {
    // An origin plus the TLS pair is the smallest input that creates the website record. The two
    // ports then get the usual HTTPS and HTTP numbers, and everything else stays absent.
    const ServeArgs args = serve_ok(with_tls({"--web-origin", "https://race.example"}));
    ASSERT_TRUE(args.web);
    EXPECT_EQ(args.web->web_port, 443);
    EXPECT_EQ(args.web->redirect_port, 80);
    EXPECT_FALSE(args.web->acme_webroot);
    EXPECT_FALSE(args.web->web_sessions);
    EXPECT_FALSE(args.web->push_subscriptions);
    EXPECT_FALSE(args.web->vapid_key);
    EXPECT_FALSE(args.web->push_test_endpoint);
}

TEST(CommandLineServe, RelayDumpWithoutTlsPasses) {
    // With the TLS pair in front, the same option is the last row of the refusal table, so the
    // pair alone decides the outcome.
    EXPECT_EQ(serve_ok({"--relay-dump", "dump"}).relay_dump, std::filesystem::path("dump"));
}

// --- capture ---

TEST(CommandLineCapture, Refusals) {
    // The demand for a port comes after the reading: {"--out", "dir", "--bind", "::1"} reads
    // without error and then fails for want of a port, while a bad address or port ends the
    // reading earlier. IPv6 addresses are accepted here, unlike in `serve`, but not in brackets.
    // An option that belongs to `serve` is unknown here.
    const std::vector<RefusalRow> rows = {
        {{}, "give at least one --tcp or --udp port"},
        {{"--out", "dir", "--bind", "::1"}, "give at least one --tcp or --udp port"},
        {{"--tcp"}, "--tcp needs a value"},
        {{"--tcp", "1", "--udp"}, "--udp needs a value"},
        {{"--tcp", "x"}, "bad port 'x'"},
        {{"--udp", "65536", "--tcp", "x"}, "bad port '65536'"},
        {{"--bind", "nope", "--tcp", "1"}, "bad address 'nope'"},
        {{"--bind", "[::1]", "--tcp", "1"}, "bad address '[::1]'"},
        {{"--lobby-port", "1"}, "unknown option '--lobby-port'"},
    };
    for (const auto& row : rows) {
        auto args = parse_capture_args(row.arguments);
        ASSERT_FALSE(args.has_value()) << describe(row.arguments);
        EXPECT_EQ(args.error(), row.message) << describe(row.arguments);
    }
}

TEST(CommandLineCapture, PortsKeepOrderAndDuplicates) {
    // Arguments is spelled out so that a vector of strings exists for the parameter's span to
    // view; it lives until the call has returned.
    auto args = parse_capture_args(Arguments{"--tcp", "5", "--udp", "6", "--tcp", "5", "--tcp", "+7", "--out",
                                             "caps", "--bind", "::1"});
    ASSERT_TRUE(args.has_value()) << args.error();
    // The TCP ports keep their own order although a UDP port stood between them, the repeated 5 is
    // not merged, and "+7" is stored as 7. Order between the two protocols is not recorded, since
    // each has its own list.
    EXPECT_EQ(args->tcp_ports, (std::vector<std::uint16_t>{5, 5, 7}));
    EXPECT_EQ(args->udp_ports, (std::vector<std::uint16_t>{6}));
    EXPECT_EQ(args->out, "caps");
    EXPECT_EQ(args->bind, IpAddress::parse("::1"));
}

TEST(CommandLineCapture, Defaults) {
    // A single UDP port satisfies the demand for at least one port, and 0 counts as a port.
    auto args = parse_capture_args(Arguments{"--udp", "0"});
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_TRUE(args->tcp_ports.empty());
    EXPECT_EQ(args->out, "captures");
    EXPECT_EQ(args->bind, IpAddress::v4({127, 0, 0, 1}));
}

// --- add-account ---

TEST(CommandLineAddAccount, Refusals) {
    // Whatever starts with two dashes in first place is not a name, not even "--" alone. After the
    // name the pairs begin, so in {"racer", "second"} the second word is taken for an option name
    // that has no value.
    const std::vector<RefusalRow> rows = {
        {{}, "add-account needs a NAME"},
        {{"--accounts", "x.txt"}, "add-account needs a NAME"},
        {{"--"}, "add-account needs a NAME"},
        {{"--x"}, "add-account needs a NAME"},
        {{"racer", "--accounts"}, "--accounts needs a value"},
        {{"racer", "second"}, "second needs a value"},
        {{"racer", "--bogus", "1"}, "unknown option '--bogus'"},
        {{"racer", "--news", "x"}, "unknown option '--news'"},
    };
    for (const auto& row : rows) {
        auto args = parse_add_account_args(row.arguments);
        ASSERT_FALSE(args.has_value()) << describe(row.arguments);
        EXPECT_EQ(args.error(), row.message) << describe(row.arguments);
    }
}

TEST(CommandLineAddAccount, NameComesFirstAndShortDashNamesAreNames) {
    // One leading dash does not disqualify a name, and "-" alone is one too. In the last row the
    // options are still read after such a name.
    const std::vector<std::pair<Arguments, std::string>> rows = {
        {{"racer"}, "racer"}, {{"-x"}, "-x"}, {{"-"}, "-"}, {{"-x", "--accounts", "a.txt"}, "-x"},
    };
    for (const auto& [arguments, name] : rows) {
        auto args = parse_add_account_args(arguments);
        ASSERT_TRUE(args.has_value()) << describe(arguments) << ": " << args.error();
        EXPECT_EQ(args->name, name);
    }
}

TEST(CommandLineAddAccount, AccountsFileDefaultAndOption) {
    EXPECT_EQ(parse_add_account_args(Arguments{"racer"})->accounts, "accounts.txt");
    // The later of the two --accounts values wins, as it does in `serve`.
    EXPECT_EQ(parse_add_account_args(Arguments{"racer", "--accounts", "a.txt", "--accounts", "d/b.txt"})->accounts,
              "d/b.txt");
}

TEST(CommandLineAddAccount, StripsEveryTrailingLineEndAndNothingElse) {
    // Carriage returns and line feeds go in whatever order they stand at the end, as in
    // "ab\n\r\n\r". Spaces and tabs stay because they belong to the password, and the line break
    // inside "a\r\nb\n" stays because a character that is kept follows it.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ab\r\n\r\n", "ab"}, {"ab\n", "ab"},       {"ab\r", "ab"},       {"ab\n\r\n\r", "ab"},
        {"ab", "ab"},         {"ab \n", "ab "},     {" ab\t\r\n", " ab\t"}, {"a\r\nb\n", "a\r\nb"},
        {"\r\n", ""},         {"", ""},
    };
    for (const auto& [line, stripped] : rows) {
        EXPECT_EQ(strip_line_end(line), stripped);
    }
}

// A pipe whose write end has already been given the input and closed.
class InputPipe {
public:
    // The whole input is written before anything reads, so it has to fit into the pipe's buffer or
    // the write would block for good. The longest input in these tests is 1001 bytes.
    explicit InputPipe(const std::string& input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        // Once the write end is closed, a reader that has used up the bytes gets end of input. If
        // it stayed open, an input without a line break would leave the reader waiting.
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
    }
    // The object owns the read end. Copying is disabled because two copies would close the same
    // descriptor twice.
    ~InputPipe() { ::close(read_); }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;
    // Lends the descriptor; the pipe object must outlive its use.
    int fd() const { return read_; }

private:
    int read_ = -1;
};

TEST(CommandLineAddAccount, PasswordFromTheFirstLine) {
    // 29 characters are accepted here and 30 are refused in UnusablePasswords, which pins the
    // upper limit from both sides.
    const std::string long_but_usable(29, 'p');
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ab\r\n\r\n", "ab"},
        {"ab \n", "ab "},
        {" ab\n", " ab"},
        {"ab", "ab"},  // end of input ends the line
        {"first\nsecond\n", "first"},
        {long_but_usable + "\r\n", long_but_usable},
    };
    for (const auto& [input, expected] : rows) {
        InputPipe pipe(input);
        auto password = read_account_password(pipe.fd());
        ASSERT_TRUE(password.has_value()) << input << ": " << password.error();
        EXPECT_EQ(password->view(), expected);
    }
}

TEST(CommandLineAddAccount, ReadsNothingPastTheLine) {
    // The call must consume the six bytes of "first\n" and leave "second" in the pipe. Reading
    // ahead in larger blocks would swallow input meant for the next reader.
    InputPipe pipe("first\nsecond");
    ASSERT_TRUE(read_account_password(pipe.fd()).has_value());
    char next = 0;
    // A result of 0 would mean end of input, that is, the rest of the pipe had been consumed as
    // well.
    ASSERT_EQ(::read(pipe.fd(), &next, 1), 1);
    EXPECT_EQ(next, 's');
}

TEST(CommandLineAddAccount, UnusablePasswords) {
    // "\r\n" is stripped to nothing and ends like no input at all: as an empty password, not as a
    // read error. In "a\rb\n" the inner carriage return survives the stripping and is then refused
    // as a character. The bytes 0xC3 0xA9 are one accented letter in UTF-8 and lie outside ASCII.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "password not usable in the game: encoded password is empty"},
        {"\r\n", "password not usable in the game: encoded password is empty"},
        {std::string(30, 'p') + "\n", "password not usable in the game: encoded password has the wrong length"},
        // Longer than the reading buffer starts out, so the line must grow on the way.
        {std::string(1000, 'p') + "\n", "password not usable in the game: encoded password has the wrong length"},
        {"a\rb\n", "password not usable in the game: encoded password has a character outside the encoding"},
        {"caf\xc3\xa9\n", "password not usable in the game: encoded password has a character outside the encoding"},
    };
    for (const auto& [input, message] : rows) {
        InputPipe pipe(input);
        auto password = read_account_password(pipe.fd());
        ASSERT_FALSE(password.has_value()) << input;
        EXPECT_EQ(password.error(), message);
    }
}

TEST(CommandLineAddAccount, ReadFailureNamesTheSystemError) {
    // -1 is never an open descriptor, so the read fails at once. The system's error text differs
    // between platforms, which is why only the prefix and the presence of something after it are
    // checked.
    auto password = read_account_password(-1);
    ASSERT_FALSE(password.has_value());
    EXPECT_TRUE(password.error().starts_with("reading the password: ")) << password.error();
    EXPECT_GT(password.error().size(), std::string("reading the password: ").size());
}

// --- the usage text ---

TEST(CommandLineUsage, StartsWithUsageAndHasNoFinalLineBreak) {
    const std::string_view usage = usage_text();
    EXPECT_TRUE(usage.starts_with("usage:\n  valdrome-server capture "));
    EXPECT_TRUE(usage.ends_with("  valdrome-server --help | --version | COMMAND --help"));
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 14);
}

}  // namespace

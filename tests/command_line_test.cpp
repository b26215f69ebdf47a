// The command line of the built binary: the usage text, every refusal with its exact line on
// standard error and status 1, and that a refused command line leaves the disk untouched.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_server;
using testing_support::server_binary;
using testing_support::TempDir;

// Compared byte for byte, so spacing, line breaks and the order of the commands all count. The
// help test cuts its texts out of this one and also spells out the capture and add-account lines
// in full, so a change to either of those has to be made in both places.
const std::string kUsage =
    "valdrome-server: usage:\n"
    "  valdrome-server capture [--tcp PORT]... [--udp PORT]... [--bind ADDR] [--out DIR]\n"
    "  valdrome-server serve [--bind ADDR] [--public-address ADDR] [--redirector-port PORT] [--lobby-port PORT]\n"
    "                        [--accounts FILE] [--login-tokens FILE] [--friends FILE] [--bans FILE] [--news TEXT]\n"
    "                        [--captures DIR] [--relay-dump DIR] [--metrics ADDR:PORT] [--log-timestamps]\n"
    "                        [--tls-cert CHAIN.pem --tls-key KEY.pem [--tls-port PORT]\n"
    "                         [--web-origin https://HOST[:PORT] [--web-port PORT] [--web-redirect-port PORT]\n"
    "                          [--acme-webroot DIR] [--web-sessions FILE] [--push-subscriptions FILE]\n"
    "                          [--vapid-key FILE] [--push-test-endpoint URL-PREFIX]]]\n"
    "                        [--control-socket PATH|none]\n"
    "  valdrome-server add-account NAME [--accounts FILE]   (password on standard input)\n"
    "  valdrome-server admin [--socket PATH | --accounts FILE] [--json] COMMAND ...\n"
    "                        (status, players, kick, ban, unban, bans, reset-password, recovery-code,\n"
    "                         delete-account, add-account: valdrome-server admin help)\n"
    "  valdrome-server --help | --version | COMMAND --help\n";

// Labels a failed check with its command line. The brackets keep empty and padded arguments
// visible: {"serve", "--tls-port", " 1"} becomes "[serve][--tls-port][ 1]", {""} becomes "[]", and
// no arguments at all give an empty label.
std::string describe(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += "[" + argument + "]";
    }
    return text;
}

bool is_empty_directory(const std::filesystem::path& path) {
    // The directory test has to come first: is_empty throws on a path that does not exist, and on
    // a plain file it reports whether the file has zero bytes. With this order a directory that
    // has vanished fails the check instead of ending the test with an exception.
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

TEST(CommandLineProgram, NoArgumentsOrAnUnknownCommandGiveTheUsage) {
    // Near misses of real commands and options, showing that names match exactly: case counts
    // ("Serve", "--Help"), a longer word is not taken for its beginning ("serve2", "--version2"),
    // and one dash is not two. The "capture" here ends in a Cyrillic letter that only looks like
    // an e; in plain ASCII it would be the real command and be refused for having no ports
    // instead.
    const std::vector<std::vector<std::string>> rows = {
        {}, {"Serve"}, {"serve2"}, {""}, {"capturе"}, {"--Help"}, {"-help"}, {"--version2"},
    };
    for (const auto& arguments : rows) {
        // Made anew for each row, so a file left by one command line cannot fail the rows after
        // it.
        TempDir dir;
        const Outcome outcome = run_server(arguments, std::nullopt, dir.path());
        EXPECT_EQ(outcome.status, 1) << describe(arguments);
        // The whole of standard error must be the usage, so an extra line naming the unknown
        // command would fail here.
        EXPECT_EQ(outcome.err, kUsage) << describe(arguments);
        EXPECT_EQ(outcome.out, "") << describe(arguments);
        EXPECT_TRUE(is_empty_directory(dir.path())) << describe(arguments);
    }
}

// Help goes to standard output with status 0 and touches nothing: the whole usage for the
// program, one command's lines for COMMAND --help.
TEST(CommandLineProgram, HelpPrintsTheUsageToStandardOutput) {
    // Drops the 17 characters of "valdrome-server: ", which the usage carries on standard error as
    // a refusal but not on standard output as help. What is left starts with "usage:".
    const std::string usage = kUsage.substr(std::string("valdrome-server: ").size());
    // Takes the serve entry with all its continuation lines, from its first line up to the start
    // of add-account. substr wants a length, hence end minus start. The two leading spaces in the
    // searched text keep the indent in the slice. This relies on add-account coming directly after
    // serve in kUsage: a command placed between them would end up in the expected serve help.
    const std::string serve = "usage:\n" + usage.substr(usage.find("  valdrome-server serve"),
                                                        usage.find("  valdrome-server add-account") -
                                                            usage.find("  valdrome-server serve"));
    // The row with "--bogus" after "--help" shows that help wins over what follows it; without
    // "--help", a trailing "--bogus" is refused for lacking a value.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"help"}, usage},
        {{"help", "serve"}, serve},
        {{"serve", "--help"}, serve},
        {{"serve", "-h"}, serve},
        {{"serve", "--help", "--bogus"}, serve},
        {{"capture", "--help"}, "usage:\n  valdrome-server capture [--tcp PORT]... [--udp PORT]... [--bind ADDR] [--out DIR]\n"},
        {{"add-account", "--help"},
         "usage:\n  valdrome-server add-account NAME [--accounts FILE]   (password on standard input)\n"},
    };
    for (const auto& [arguments, expected] : rows) {
        TempDir dir;
        const Outcome outcome = run_server(arguments, std::nullopt, dir.path());
        EXPECT_EQ(outcome.status, 0) << describe(arguments);
        EXPECT_EQ(outcome.out, expected) << describe(arguments);
        EXPECT_EQ(outcome.err, "") << describe(arguments);
        EXPECT_TRUE(is_empty_directory(dir.path())) << describe(arguments);
    }
}

// regex_match must cover the whole output, so it is exactly one line ending in a newline.
// "valdrome-server 1.2.3" and "valdrome-server 1.2.3 (abc)" fit, while "valdrome-server 1.2" or a
// second line does not.
TEST(CommandLineProgram, VersionNamesTheProgramAndItsVersion) {
    TempDir dir;
    const Outcome outcome = run_server({"--version"}, std::nullopt, dir.path());
    EXPECT_EQ(outcome.status, 0);
    // The project version, then the checkout's description when built from one.
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(R"(valdrome-server [0-9]+\.[0-9]+\.[0-9]+( \(.+\))?\n)")))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(is_empty_directory(dir.path()));
}

// One command line and the refusal it must give. The rows below write {} for no input, which
// differs from "": the empty string is an input that ends at once, as in the row for an empty
// password.
struct Refusal {
    std::vector<std::string> arguments;
    std::optional<std::string> input;  // standard input; /dev/null when absent
    // Without the leading "valdrome-server: " and the final newline, which the test adds.
    std::string message;
};

// Expected both when the public address is left out and when it is itself 0.0.0.0.
const char* const kPublicAddress =
    "give --public-address: with --bind 0.0.0.0 the server does not know the address clients reach";

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> rows = {
        // Option without a value, the name not even looked at.
        {{"serve", "--lobby-port"}, {}, "--lobby-port needs a value"},
        {{"serve", "--bogus"}, {}, "--bogus needs a value"},
        {{"capture", "--tcp", "1", "--udp"}, {}, "--udp needs a value"},
        {{"add-account", "racer", "--accounts"}, {}, "--accounts needs a value"},
        // Unknown option.
        {{"serve", "--bogus", "1"}, {}, "unknown option '--bogus'"},
        {{"capture", "--lobby-port", "1"}, {}, "unknown option '--lobby-port'"},
        {{"add-account", "racer", "--news", "x"}, {}, "unknown option '--news'"},
        // Bad port.
        {{"serve", "--lobby-port", "70000"}, {}, "bad port '70000'"},
        {{"serve", "--redirector-port", "-1"}, {}, "bad port '-1'"},
        {{"serve", "--tls-port", " 1"}, {}, "bad port ' 1'"},
        {{"serve", "--web-port", ""}, {}, "bad port ''"},
        {{"capture", "--tcp", "65536"}, {}, "bad port '65536'"},
        // Bad serve address: dotted-quad IPv4 only.
        {{"serve", "--bind", "::1"}, {}, "bad IPv4 address '::1'"},
        {{"serve", "--public-address", "localhost"}, {}, "bad IPv4 address 'localhost'"},
        // Bad capture address.
        {{"capture", "--bind", "nope", "--tcp", "1"}, {}, "bad address 'nope'"},
        // Capture without ports.
        {{"capture"}, {}, "give at least one --tcp or --udp port"},
        {{"capture", "--out", "caps"}, {}, "give at least one --tcp or --udp port"},
        // Add-account without a name.
        {{"add-account"}, {}, "add-account needs a NAME"},
        {{"add-account", "--accounts", "x.txt"}, {}, "add-account needs a NAME"},
        // Only one of the TLS files.
        {{"serve", "--tls-cert", "chain.pem"}, {}, "--tls-cert and --tls-key go together"},
        {{"serve", "--tls-key", "key.pem"}, {}, "--tls-cert and --tls-key go together"},
        // Website option without origin.
        {{"serve", "--web-origin", "", "--web-sessions", "s.txt"}, {}, "website options need --web-origin"},
        {{"serve", "--push-test-endpoint", "https://push.example/"}, {}, "website options need --web-origin"},
        // Origin without TLS.
        {{"serve", "--web-origin", "https://race.example"},
         {},
         "--web-origin needs --tls-cert and --tls-key: the website is served over HTTPS only"},
        // Push test endpoint without a final "/".
        {{"serve", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--web-origin", "https://race.example",
          "--push-test-endpoint", "https://push.example/x"},
         {},
         "--push-test-endpoint must end with '/'"},
        {{"serve", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--web-origin", "https://race.example",
          "--push-test-endpoint", ""},
         {},
         "--push-test-endpoint must end with '/'"},
        // Address 0.0.0.0 handed out.
        {{"serve", "--bind", "0.0.0.0"}, {}, kPublicAddress},
        {{"serve", "--bind", "0.0.0.0", "--public-address", "0.0.0.0"}, {}, kPublicAddress},
        // Relay dump with TLS.
        {{"serve", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--relay-dump", "dump"},
         {},
         "--relay-dump records players' traffic: local development only, not with --tls-cert"},
        // Password refused; the line read is the first one, its line ends stripped.
        {{"add-account", "racer"}, "", "password not usable in the game: encoded password is empty"},
        {{"add-account", "racer"}, "\r\n\r\n", "password not usable in the game: encoded password is empty"},
        {{"add-account", "racer"},
         std::string(30, 'p') + "\n",
         "password not usable in the game: encoded password has the wrong length"},
        // "--bind" after --news is the news text, and the reading goes on after it.
        {{"serve", "--news", "--bind", "--bogus"}, {}, "--bogus needs a value"},
        {{"serve", "--news", "--bind", "--bind", "0.0.0.0"}, {}, kPublicAddress},
        {{"serve", "--news", "--bind", "--lobby-port", "x"}, {}, "bad port 'x'"},
    };
    return rows;
}

TEST(CommandLineProgram, EachRefusalIsOneLineAndStatusOneWithNothingWritten) {
    for (const auto& row : refusals()) {
        TempDir dir;
        const Outcome outcome = run_server(row.arguments, row.input, dir.path());
        EXPECT_EQ(outcome.status, 1) << describe(row.arguments);
        // Equality with the full text, for instance "valdrome-server: bad port '70000'" and a
        // newline, is what proves the refusal is a single line with no usage after it.
        EXPECT_EQ(outcome.err, "valdrome-server: " + row.message + "\n") << describe(row.arguments);
        EXPECT_EQ(outcome.out, "") << describe(row.arguments);
        EXPECT_TRUE(is_empty_directory(dir.path())) << describe(row.arguments);
    }
}

// The harness feeds standard input from a file; a read that fails needs a descriptor that cannot
// be read, so the shell hands the binary a directory as its standard input.
TEST(CommandLineProgram, PasswordReadFailureNamesTheSystemError) {
    TempDir dir;
    // Apart from the working directory, because the shell creates the redirected output files
    // itself and they would make the emptiness check at the end fail.
    TempDir logs;
    const auto err_path = logs.path() / "stderr";
    const auto out_path = logs.path() / "stdout";
    // After the cd, "." is the empty directory: the shell can open it for reading, but reading
    // from it fails. The path of the binary must be absolute, since it is looked up after the cd.
    // The timeout ends a binary that hangs, and its own exit status, 124, then fails the check for
    // 1.
    const std::string command = "cd '" + dir.path().string() + "' && timeout 10 '" + server_binary() +
                                "' add-account racer < . > '" + out_path.string() + "' 2> '" +
                                err_path.string() + "'";
    const int result = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, and WEXITSTATUS means something only
    // for a process that exited normally, so this check stops the test if it did not.
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 1);
    const std::string err = read_file(err_path);
    const std::string prefix = "valdrome-server: reading the password: ";
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    // The prefix and a newline alone are one character more than the prefix, so anything longer
    // must carry some error text. Its wording is left open because it comes from the system.
    EXPECT_GT(err.size(), prefix.size() + 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // The first newline is also the last character, so the message is one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(read_file(out_path), "");
    EXPECT_TRUE(is_empty_directory(dir.path()));
}

}  // namespace

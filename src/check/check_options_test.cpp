/*
 * Pins down the words and values that users and monitoring see from the command line parser, the
 * CA file test and the report. Parser cases go through a small wrapper that takes a braced list.
 * The report tests share one hand-made report with a passed, a failed and an untried step, so no
 * server is needed. The CA cases work on real files in a temporary directory.
 */
#include "check/check_options.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "check/report.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificates.hpp"
#include "testing/text_file.hpp"

namespace check {
namespace {

// Takes a vector so that a test can write its arguments as a braced list; the vector turns into
// the span for the length of the call. The result may outlive it because CheckOptions holds its
// own strings.
std::expected<CheckOptions, std::string> parse(std::vector<std::string_view> args) {
    return parse_check_options(args);
}

TEST(CheckOptions, DefaultsAndEveryOption) {
    const auto plain = parse({"racing.example"});
    // The text after << is evaluated only when the assertion fails, which is also the only time
    // error() may be called.
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->host, "racing.example");
    EXPECT_EQ(plain->redirector_port, 21841);
    EXPECT_FALSE(plain->tls);
    EXPECT_FALSE(plain->account);
    EXPECT_EQ(plain->timeout, std::chrono::seconds(5));
    EXPECT_FALSE(plain->json);

    // Values differ from the defaults wherever there is one, so an option that was parsed but not
    // stored would show up.
    const auto full = parse({"racing.example", "--redirector-port", "2000", "--tls", "--tls-port", "443", "--ca",
                             "ca.pem", "--account", "Racer", "--timeout", "30", "--json"});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->redirector_port, 2000);
    EXPECT_TRUE(full->tls);
    EXPECT_EQ(full->tls_port, 443);
    EXPECT_EQ(full->ca, std::filesystem::path("ca.pem"));
    EXPECT_EQ(full->account, "Racer");
    EXPECT_EQ(full->timeout, std::chrono::seconds(30));
    EXPECT_TRUE(full->json);
}

TEST(CheckOptions, RefusalsSayWhatIsWrong) {
    // Each pair is an argument list and the exact refusal. "0" converts well and falls to the
    // separate zero test, while "-1" and "65536" fail in the conversion itself. The port 65536
    // case names --tls as well, so its refusal can come only from the number. In the last case the
    // port is good and the missing --tls is the mistake.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
        {{}, "give the HOST to check first"},
        {{"--tls", "host"}, "give the HOST to check first"},
        {{"h", "--port", "1"}, "unknown option '--port'"},
        {{"h", "--account"}, "--account needs a value"},
        {{"h", "--account", ""}, "--account needs a NAME"},
        {{"h", "--redirector-port", "0"}, "bad port '0'"},
        {{"h", "--redirector-port", "-1"}, "bad port '-1'"},
        {{"h", "--tls-port", "65536", "--tls"}, "bad port '65536'"},
        {{"h", "--timeout", "301"}, "bad time-out '301': whole seconds from 1 to 300"},
        {{"h", "--timeout", "1.5"}, "bad time-out '1.5': whole seconds from 1 to 300"},
        {{"h", "--tls-port", "443"}, "--tls-port and --ca go with --tls"},
    };
    for (const auto& [args, message] : cases) {
        const auto parsed = parse(args);
        // ASSERT rather than EXPECT, because error() on the next line may not be called on a
        // result that holds a value.
        ASSERT_FALSE(parsed) << message;
        EXPECT_EQ(parsed.error(), message);
    }
}

// The failed step's detail carries a quote, a line end and a control byte, the characters on which
// the text and JSON forms differ. The times are independent figures: the total of 42 ms is not the
// sum of the steps.
Report sample() {
    Report report;
    report.host = "racing.example";
    report.elapsed = std::chrono::milliseconds(42);
    report.steps = {
        {"redirector", StepResult::Outcome::Passed, "sends games on", std::chrono::milliseconds(3)},
        {"handshake", StepResult::Outcome::Failed, "the lobby said \"no\"\n\x01", std::chrono::milliseconds(5000)},
        {"login", StepResult::Outcome::NotTried, "needs handshake", std::chrono::milliseconds(0)},
    };
    return report;
}

// The text form passes the detail through unchanged, control byte included, and gives no time for
// a step that was not tried. The verdict names the failed step and counts the untried ones apart
// from it.
TEST(Report, OneLinePerStepThenTheVerdict) {
    const auto report = sample();
    EXPECT_FALSE(report.passed());
    EXPECT_EQ(report.exit_status(), 1);
    EXPECT_EQ(report_text(report),
              "redirector   OK        sends games on (3 ms)\n"
              "handshake    FAILED    the lobby said \"no\"\n\x01 (5000 ms)\n"
              "login        NOT TRIED needs handshake\n"
              "verdict: racing.example: FAILED at handshake, 1 step not tried\n");
}

TEST(Report, JsonEscapesWhatAServerMaySend) {
    EXPECT_EQ(report_json(sample()),
              R"({"host": "racing.example", "passed": false, "elapsed_ms": 42, )"
              R"("verdict": "racing.example: FAILED at handshake, 1 step not tried", "steps": [)"
              R"({"name": "redirector", "status": "ok", "detail": "sends games on", "elapsed_ms": 3}, )"
              R"({"name": "handshake", "status": "failed", "detail": "the lobby said \"no\"\u000a\u0001", "elapsed_ms": 5000}, )"
              R"({"name": "login", "status": "not tried", "detail": "needs handshake", "elapsed_ms": 0}]})"
              "\n");
}

TEST(CaFile, ACertificateFileServesAndEveryOtherIsRefusedInWords) {
    testing_support::TempDir dir;
    const auto ca = dir / "ca.pem";
    ASSERT_TRUE(testing_support::make_certificate(ca, dir / "key.pem"));
    const auto fine = check_ca_file(ca);
    EXPECT_TRUE(fine) << fine.error();

    testing_support::write_text_file(dir / "notes.txt", "not a certificate\n");
    // The expected texts are built from the same paths that are passed in, since the temporary
    // directory is not known beforehand. The missing file takes the system's own words; the other
    // three need tests beyond opening the file.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {dir / "missing.pem", fmt::format("cannot read the CA file {}: No such file or directory", (dir / "missing.pem").string())},
        {dir.path(), fmt::format("cannot read the CA file {}: it is a directory", dir.path().string())},
        {dir / "notes.txt", fmt::format("the CA file {} holds no PEM certificate", (dir / "notes.txt").string())},
        // The key alone is no certificate either: the likely mix-up of the two files.
        {dir / "key.pem", fmt::format("the CA file {} holds no PEM certificate", (dir / "key.pem").string())},
    };
    for (const auto& [path, expected] : cases) {
        const auto refused = check_ca_file(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), expected);
    }
}

TEST(Report, PassesOnlyWhenEveryStepPassed) {
    Report report = sample();
    EXPECT_FALSE(report.passed());
    // Keeps just the redirector step, which passed. The verdict then speaks of 42 ms, the report's
    // own total, and not of the 3 ms that the step took.
    report.steps.resize(1);
    EXPECT_TRUE(report.passed());
    EXPECT_EQ(report.exit_status(), 0);
    EXPECT_EQ(verdict(report), "racing.example: every step passed in 42 ms");
    report.steps.clear();
    EXPECT_FALSE(report.passed());  // a check that ran nothing proves nothing
}

}  // namespace
}  // namespace check

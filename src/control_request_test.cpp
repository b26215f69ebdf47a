/*
 * Checks the parsing of request lines, the typed access to arguments, the form of answers and the
 * wiping of strings. The refusals run as one parameterized test over pairs of input line and exact
 * error text, so rewording an error in the parser means changing the table here too. The other
 * tests stand alone and share no state.
 */
#include "control_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RefusedCase {
    std::string line;
    std::string error;
};

// GoogleTest prints a parameter through this function, which keeps lines of thousands of bytes out
// of the test output.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.error; }

class RefusedRequests : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequests, AreRefusedWithTheirText) {
    auto request = parse_control_request(GetParam().line);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), GetParam().error);
}

// Some cases pin the order of the checks. The oversized line is all spaces, so it would be "not
// JSON" if the length were not tested first. The 10000 brackets stay under the 16384-byte limit
// and therefore reach the depth check. The name of 100 letters shows the cut at 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    ControlRequest, RefusedRequests,
    ::testing::Values(RefusedCase{"", "empty request"},
                      RefusedCase{std::string(kMaxControlRequest + 1, ' '), "request longer than 16384 bytes"},
                      RefusedCase{"status", "request is not JSON"},
                      RefusedCase{"{\"command\": \"status\"", "request is not JSON"},
                      RefusedCase{"{\"command\": \"status\"} {}", "request is not JSON"},
                      RefusedCase{"\"status\"", "request is not a JSON object"},
                      RefusedCase{"[\"status\"]", "request is not a JSON object"},
                      RefusedCase{"{}", "request has no \"command\""},
                      RefusedCase{"{\"command\": 7}", "request has no \"command\""},
                      RefusedCase{"{\"command\": \"shutdown\"}", "unknown command 'shutdown'"},
                      RefusedCase{"{\"command\": \"STATUS\"}", "unknown command 'STATUS'"},
                      RefusedCase{"{\"command\": \"" + std::string(100, 'x') + "\"}",
                                  "unknown command '" + std::string(64, 'x') + "...'"},
                      RefusedCase{"{\"command\": \"kick\", \"name\": {\"a\": [1]}}", "request is nested too deeply"},
                      RefusedCase{std::string(5000, '[') + std::string(5000, ']'), "request is nested too deeply"},
                      RefusedCase{"{\"command\": \"status\", \"x\": \"\xff\"}", "request is not JSON"}));

TEST(ControlRequest, EveryKnownCommandIsRead) {
    for (std::string_view command : kControlCommands) {
        // Built from the command table itself, so a command added there is covered without a
        // change here.
        auto request = parse_control_request(std::string("{\"command\": \"") + std::string(command) + "\"}");
        ASSERT_TRUE(request) << command;
        EXPECT_EQ(request->command, command);
    }
}

TEST(ControlRequest, ArgumentsAreTypeChecked) {
    auto request = parse_control_request(R"({"command": "ban", "name": "Bobby", "for": 7, "yes": "yes", "reason": null})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text("name"), "Bobby");
    EXPECT_EQ(request->text("for").error(), "'for' must be text");
    EXPECT_EQ(request->text("missing").error(), "'missing' is missing");
    // An explicit null reads as absent, not as a type error.
    EXPECT_EQ(request->optional_text("reason").value(), std::optional<std::string>());
    EXPECT_EQ(request->flag("yes").error(), "'yes' must be true or false");
    EXPECT_EQ(request->flag("absent"), false);
}

TEST(ControlRequest, AnswersAreOneLineOfJson) {
    // "error" comes before "ok" because nlohmann::json keeps object keys sorted, whatever the
    // order they were added in.
    EXPECT_EQ(control_refusal("no account named 'x'"), R"({"error":"no account named 'x'","ok":false})");
    const std::string answer = control_answer({{"name", "line\nbreak"}});
    // The line feed inside the name must come out escaped, as a raw one would end the answer early
    // for a reader that splits on lines.
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(answer)["ok"], true);
}

TEST(ControlRequest, WipingClearsEveryString) {
    nlohmann::json value = {{"password", "hunter22"}, {"list", {"secret"}}};
    wipe_json(value);
    // The strings keep their lengths, 8 and 6 bytes, and hold only zero bytes. The second one sits
    // in a nested array, which proves the recursion.
    EXPECT_EQ(value["password"].get<std::string>(), std::string(8, '\0'));
    EXPECT_EQ(value["list"][0].get<std::string>(), std::string(6, '\0'));
}

}  // namespace

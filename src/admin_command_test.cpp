/*
 * Checks the parts of the admin command that need no server: words to AdminArgs, AdminArgs to the
 * request line, and a ready-made answer to its sentences. The refusals run as one table through a
 * parameterized test, the accepted forms as single tests. No socket is opened and standard input
 * is not read, so run_admin itself is not exercised.
 */
#include "admin_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Taking a vector lets the tests write the words as a braced list. The result owns its strings, so
// it outlives the words.
std::expected<AdminArgs, std::string> parse(std::vector<std::string> words) { return parse_admin_args(words); }

struct UsageCase {
    std::vector<std::string> words;
    std::string error;
};

// GoogleTest finds this by the argument's type and names a failing case by its error text; without
// it the case would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.error; }

class AdminUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(AdminUsage, IsRefusedWithItsText) {
    auto args = parse(GetParam().words);
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), GetParam().error);
}

// The texts are compared whole, so a changed wording has to be changed here too. "--for" as the
// last word fails while the words are read, but "kick Racer --for 1h" only once the command's
// options are checked.
INSTANTIATE_TEST_SUITE_P(
    AdminCommand, AdminUsage,
    ::testing::Values(UsageCase{{}, "admin needs a COMMAND"},
                      UsageCase{{"--json"}, "admin needs a COMMAND"},
                      UsageCase{{"shutdown"}, "unknown admin command 'shutdown'"},
                      UsageCase{{"kick"}, "admin kick needs one NAME"},
                      UsageCase{{"kick", "a", "b"}, "admin kick needs one NAME"},
                      UsageCase{{"status", "Racer"}, "admin status takes no NAME"},
                      UsageCase{{"kick", "Racer", "--for", "1h"}, "admin kick takes no --for"},
                      UsageCase{{"ban", "Racer", "--yes"}, "admin ban takes no --yes"},
                      UsageCase{{"ban", "Racer", "--for"}, "--for needs a value"},
                      UsageCase{{"ban", "Racer", "--forever"}, "unknown option '--forever'"},
                      UsageCase{{"status", "--socket", "a", "--accounts", "b"}, "give --socket or --accounts, not both"}));

// "spam bot" is a single word here, as a shell passes a quoted one. The three paths cover a socket
// beside the given accounts file, beside the default one, and named outright.
TEST(AdminCommand, OptionsMayStandAnywhere) {
    auto args = parse({"--json", "ban", "--reason", "spam bot", "Racer", "--for", "7d", "--accounts", "state/accounts.txt"});
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->command, "ban");
    EXPECT_EQ(args->name, "Racer");
    EXPECT_EQ(args->reason, "spam bot");
    EXPECT_EQ(args->duration, "7d");
    EXPECT_TRUE(args->json);
    EXPECT_EQ(args->socket_path(), std::filesystem::path("state/control.sock"));
    EXPECT_EQ(parse({"status"})->socket_path(), std::filesystem::path("control.sock"));
    EXPECT_EQ(parse({"status", "--socket", "/run/v.sock"})->socket_path(), std::filesystem::path("/run/v.sock"));
}

TEST(AdminCommand, TheRequestCarriesWhatWasGiven) {
    auto args = parse({"delete-account", "Racer", "--yes"});
    ASSERT_TRUE(args);
    // Compares parsed JSON, so the order of members does not matter, and an extra member would
    // fail the test.
    EXPECT_EQ(nlohmann::json::parse(admin_request(*args, std::nullopt)),
              (nlohmann::json{{"command", "delete-account"}, {"name", "Racer"}, {"yes", true}}));
    auto reset = parse({"reset-password", "Racer", "--stdin"});
    ASSERT_TRUE(reset);
    EXPECT_EQ(nlohmann::json::parse(admin_request(*reset, std::string("new pass 1")))["password"], "new pass 1");
}

TEST(AdminCommand, AnswersReadAsSentences) {
    auto kick = parse({"kick", "Racer"});
    EXPECT_EQ(describe_admin_answer(*kick, {{"ok", true}, {"name", "Racer"}, {"connections_ended", 2}}),
              "kicked Racer: 2 lobby connections ended\n");
    auto ban = parse({"ban", "Racer", "--for", "1h"});
    EXPECT_EQ(describe_admin_answer(*ban, {{"ok", true}, {"name", "Racer"}, {"until_text", "2027-01-03 16:00 UTC"}}),
              "banned Racer until 2027-01-03 16:00 UTC: lobby connections, web sessions and saved log-ins ended\n");
    auto dry = parse({"delete-account", "Racer"});
    // Only pieces of the text are looked for, so other lines may change freely. The game appears
    // because lobby_connections is 1; with 0 its line would be left out.
    const std::string text = describe_admin_answer(
        *dry, {{"ok", true},
               {"deleted", false},
               {"would_remove",
                {{"name", "Racer"}, {"user_id", 3}, {"companions", {"Racer2"}}, {"login_tokens", 1}, {"web_sessions", 2},
                 {"friend_relations", 3}, {"push_devices", 0}, {"recovery_code", true}, {"ban", false},
                 {"lobby_connections", 1}, {"game", {{"id", 4}, {"name", "Sunday cup"}}}}}});
    EXPECT_NE(text.find("the account Racer (user ID 3) and its companions Racer2"), std::string::npos) << text;
    EXPECT_NE(text.find("taking the player out of game #4 Sunday cup"), std::string::npos) << text;
    EXPECT_NE(text.find("nothing changed: run it again with --yes to delete"), std::string::npos) << text;
}

}  // namespace

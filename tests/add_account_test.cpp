/*
 * Runs the server's add-account command in a temporary directory with the password on standard
 * input, then checks the exit status, both outputs and the account file left behind. A success is
 * proved by opening that file with the account store and verifying the password, a refusal by its
 * exact message and a file that is absent or unchanged. The last test gives the serve command
 * unusable news texts and expects it to stop with an error.
 */
#include <gtest/gtest.h>

#include "accounts.hpp"
#include "support/process.hpp"

using testing_support::run_server;
using testing_support::TempDir;

namespace {

// False stands for three different outcomes: the file does not open, the name does not parse, or
// the password does not match. A false result says little by itself, so the tests pair it with a
// true one on the same file.
bool verifies(const std::filesystem::path& file, std::string_view name, std::string_view password) {
    auto store = MemoryAccounts::open(file);
    if (!store) {
        return false;
    }
    auto parsed = AccountName::parse(name);
    return parsed && (*store)->verify(*parsed, password).has_value();
}

TEST(AddAccount, CreatesTheAccountWithTheLineStrippedOfLineEnds) {
    TempDir dir;
    // The input ends in two CR LF pairs and all four characters have to go: what is stored is
    // "ab", so "ab\r" must not verify below.
    auto outcome = run_server({"add-account", "Racer", "--accounts", "state.txt"}, "ab\r\n\r\n", dir.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "account Racer (user ID 1) created in state.txt\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(verifies(dir.path() / "state.txt", "racer", "ab"));
    EXPECT_FALSE(verifies(dir.path() / "state.txt", "racer", "ab\r"));
}

TEST(AddAccount, BlanksStayPartOfThePassword) {
    TempDir dir;
    auto outcome = run_server({"add-account", "Racer"}, " pass word \n", dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(verifies(dir.path() / "accounts.txt", "Racer", " pass word "));
    EXPECT_FALSE(verifies(dir.path() / "accounts.txt", "Racer", "pass word"));
}

TEST(AddAccount, RefusalsLeaveNoAccount) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {{"add-account", "admin"}, "secret\n", "name is reserved"},
        {{"add-account", "-xy"}, "secret\n", "name has characters other than letters, digits, '_' and '-'"},
        {{"add-account", "ab"}, "secret\n", "name must be 3 to 16 characters"},
        {{"add-account", "Racer"}, "\n", "password not usable in the game: encoded password is empty"},
        {{"add-account", "Racer"}, "caf\xc3\xa9\n",
         "password not usable in the game: encoded password has a character outside the encoding"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so an accounts.txt found below can only come from that
        // case.
        TempDir dir;
        auto outcome = run_server(c.args, c.input, dir.path());
        EXPECT_EQ(outcome.status, 1) << c.message;
        EXPECT_EQ(outcome.err, "valdrome-server: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts.txt")) << c.message;
    }
}

TEST(AddAccount, ATakenNameInOtherCapitalsIsRefused) {
    TempDir dir;
    ASSERT_EQ(run_server({"add-account", "Racer"}, "first\n", dir.path()).status, 0);
    // The whole file is compared, so a refused command may not even rewrite the existing entry.
    const std::string before = testing_support::read_file(dir.path() / "accounts.txt");
    auto outcome = run_server({"add-account", "rACER"}, "second\n", dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "valdrome-server: name already taken\n");
    EXPECT_EQ(testing_support::read_file(dir.path() / "accounts.txt"), before);
}

TEST(ServeNews, BadNewsTextsAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "--news: "},
        {std::string(2000, 'x'), "--news: "},
        {"line\x01", "--news: "},
    };
    for (const auto& [news, prefix] : cases) {
        auto outcome = run_server({"serve", "--news", news, "--bind", "127.0.1.251"});
        EXPECT_EQ(outcome.status, 1);
        // Only the option's prefix is pinned, not the reason that follows it.
        EXPECT_TRUE(outcome.err.starts_with("valdrome-server: " + prefix)) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

}  // namespace

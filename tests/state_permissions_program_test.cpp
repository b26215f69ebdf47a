// Start-up names every state file and state directory that other users may read or write, once
// each, and goes on serving. Addresses 127.0.14.1 to 127.0.14.9.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "net.hpp"
#include "support/process.hpp"
#include "testing/text_file.hpp"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// Each test binds its own last octet, so two servers on the same port 13505 cannot collide.
IpAddress address(std::uint8_t last) { return IpAddress::v4({127, 0, 14, last}); }

// Counts occurrences that do not overlap. The part must not be empty, because the search moves on
// by its length and would otherwise stay in one place.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(StatePermissionsProgram, FilesAndDirectoriesOpenToOthersAreNamedOnceAndTheServerServes) {
    TempDir dir;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    write_text_file(state / "friends.txt", "");
    write_text_file(state / "accounts.txt", "");
    // Modes are set outright after the files exist, so the umask of the test run cannot change the
    // result. The friends file at 0600 is the counterexample that must bring no warning.
    fs::permissions(state / "accounts.txt", static_cast<fs::perms>(0644), fs::perm_options::replace);
    fs::permissions(state / "friends.txt", static_cast<fs::perms>(0600), fs::perm_options::replace);
    fs::permissions(state, static_cast<fs::perms>(0755), fs::perm_options::replace);

    const auto bind = address(1);
    ServerProcess server(std::vector<std::string>{"serve", "--bind", bind.to_string(), "--accounts", (state / "accounts.txt").string()},
                         dir.path());
    // The listening line shows that the server went on to serve in spite of the warnings.
    ASSERT_TRUE(server.wait_for_out(fmt::format("tcp/{}:13505\n", bind))) << server.out() << server.err();
    const std::string file_warning = fmt::format(
        "valdrome-server: warning: the accounts file {} is readable by other users (mode 0644): chmod 600 it\n",
        (state / "accounts.txt").string());
    const std::string directory_warning = fmt::format(
        "valdrome-server: warning: the state directory {} is readable by other users (mode 0755): chmod 700 it\n",
        state.string());
    // Comparing the whole error output, not searching in it, also fixes the order, file before
    // directory, and rules out a word about friends.txt.
    EXPECT_EQ(server.err(), file_warning + directory_warning);
    EXPECT_EQ(count_of(server.err(), "warning:"), 2u) << server.err();
}

TEST(StatePermissionsProgram, PrivateStateStartsWithoutAWord) {
    TempDir dir;  // 0700, as the package's state directory
    write_text_file(dir / "accounts.txt", "");
    fs::permissions(dir / "accounts.txt", static_cast<fs::perms>(0600), fs::perm_options::replace);
    const auto bind = address(2);
    ServerProcess server(std::vector<std::string>{"serve", "--bind", bind.to_string()}, dir.path());
    ASSERT_TRUE(server.wait_for_out(fmt::format("tcp/{}:13505\n", bind))) << server.out() << server.err();
    // Read after the listening line, so start-up has had its chance to complain.
    EXPECT_EQ(server.err(), "");
}

}  // namespace

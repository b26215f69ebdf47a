/*
 * Checks which sets of paths check_store_files accepts, and the exact words with which it refuses
 * clashing pairs. Plain relative names need no files on disk, because paths are compared and not
 * opened. The link tests build real directories in a TempDir, since only the file system can tell
 * where a link leads. Together they pin both sides of one rule: links in the directory part are
 * resolved, a link at the file name is not.
 */
#include "store_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace {

using testing_support::TempDir;

TEST(StorePaths, DistinctFilesPass) {
    EXPECT_TRUE(check_store_files({{"accounts file", "accounts.txt"},
                                   {"login-token file", "login-tokens.txt"},
                                   {"friends file", "friends.txt"},
                                   {"web sessions file", "web-sessions.txt"},
                                   {"push subscriptions file", "push-subscriptions.txt"},
                                   {"VAPID key file", "vapid-key.txt"},
                                   {"recovery-code file", "recovery-codes.txt"}}));
    // The directory counts too: both temporary paths are named state.tmp, but under a and b.
    EXPECT_TRUE(check_store_files({{"accounts file", "a/state.txt"}, {"friends file", "b/state.txt"}}));
}

TEST(StorePaths, ClashesAreRefusedNamingBoth) {
    struct Case {
        std::filesystem::path first;
        std::filesystem::path second;
        std::string message;
    };
    // The comparisons run in a fixed order: same file, then one file at the other's temporary
    // path, then a shared temporary path. For s.txt and s.tmp the second already matches, as s.txt
    // is written through s.tmp.
    const Case cases[] = {
        {"s.txt", "s.txt",
         "the accounts file s.txt and the web sessions file s.txt are the same file: give each store a file of its own"},
        {"dir/../s.txt", "./s.txt",
         "the accounts file dir/../s.txt and the web sessions file ./s.txt are the same file: give each store a file "
         "of its own"},
        {"s.web", "s.push",
         "the accounts file s.web and the web sessions file s.push would both be written through s.tmp: give each "
         "store a file of its own"},
        {"s", "s.txt",
         "the accounts file s and the web sessions file s.txt would both be written through s.tmp: give each store a "
         "file of its own"},
        {"s.txt", "s.tmp",
         "the accounts file s.txt and the web sessions file s.tmp would overwrite each other (one is the other's "
         "temporary file): give each store a file of its own"},
        // A token store's journal (s.journal beside s.txt) shares its stem with the temporary
        // path, so a store on another's journal is caught as one on its temporary path.
        {"s.journal", "s.txt",
         "the accounts file s.journal and the web sessions file s.txt would both be written through s.tmp: give "
         "each store a file of its own"},
    };
    for (const auto& c : cases) {
        // The message names the earlier entry first, so the order of this list matters.
        auto checked = check_store_files({{"accounts file", c.first}, {"web sessions file", c.second}});
        // Ends the test on a pass, since error() may be read only when there is no value.
        ASSERT_FALSE(checked.has_value()) << c.first << " " << c.second;
        EXPECT_EQ(checked.error(), c.message);
    }
}

TEST(StorePaths, ALinkToAnotherStoresDirectoryIsTheSameFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::ofstream(dir / "real" / "accounts.txt") << "";
    // Both parent directories resolve to real, and putting the file name back gives one and the
    // same path.
    auto checked = check_store_files(
        {{"accounts file", dir / "real" / "accounts.txt"}, {"friends file", dir / "link" / "accounts.txt"}});
    EXPECT_FALSE(checked.has_value());
}

// Links planted at the file names themselves are never followed by the stores, so they must
// not stop start-up: two links at two temporary paths aimed at one file are no clash.
TEST(StorePaths, LinksAtTheFileNamesAreNotFollowed) {
    TempDir dir;
    std::ofstream(dir / "target") << "";
    std::filesystem::create_symlink(dir / "target", dir / "accounts.tmp");
    std::filesystem::create_symlink(dir / "target", dir / "login-tokens.tmp");
    // These two stand at the store files themselves. Were they followed, both would resolve to
    // target and be refused as the same file.
    std::filesystem::create_symlink(dir / "target", dir / "friends.txt");
    std::filesystem::create_symlink(dir / "target", dir / "web-sessions.txt");
    EXPECT_TRUE(check_store_files({{"accounts file", dir / "accounts.txt"},
                                   {"login-token file", dir / "login-tokens.txt"},
                                   {"friends file", dir / "friends.txt"},
                                   {"web sessions file", dir / "web-sessions.txt"}}));
}

}  // namespace

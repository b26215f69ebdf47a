/*
 * Runs the journal against real files, each such test in its own temporary directory, and compares
 * what is on disk with the size the object keeps. Some tests change the file behind the object's
 * back, since every call opens the path anew and has to square the length it finds with the one it
 * remembers. Refused calls are checked for their error and for leaving the content as it was.
 */
#include "journal_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // A failed stat gives 0, so a missing file cannot pass for one with mode 0600.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(JournalPath, ReplacesTheExtension) {
    EXPECT_EQ(journal_path("state/login-tokens.txt"), fs::path("state/login-tokens.journal"));
    EXPECT_EQ(journal_path("sessions"), fs::path("sessions.journal"));
}

TEST(JournalFile, AppendsAfterWhatItHoldsAndCreatesThe0600File) {
    const TempDir dir;
    JournalFile journal(dir / "j.journal", 0);
    ASSERT_TRUE(journal.append("one\n", 1000));
    ASSERT_TRUE(journal.append("two\n", 1000));
    EXPECT_EQ(read_file(dir / "j.journal"), "one\ntwo\n");
    EXPECT_EQ(journal.size(), 8u);
    EXPECT_EQ(mode_of(dir / "j.journal"), 0600u);
    // Made private again if someone widened it.
    fs::permissions(dir / "j.journal", fs::perms(0644));
    ASSERT_TRUE(journal.append("three\n", 1000));
    EXPECT_EQ(mode_of(dir / "j.journal"), 0600u);
}

// What stands past the known size is the rest of a failed append: it goes before the next.
TEST(JournalFile, CutsOffWhatAFailedAppendLeft) {
    const TempDir dir;
    write_file(dir / "j.journal", "one\ntw");
    // Size 4 covers "one\n" of the 6 bytes present, so the append cuts off "tw" and writes at
    // offset 4.
    JournalFile journal(dir / "j.journal", 4);
    ASSERT_TRUE(journal.append("three\n", 1000));
    EXPECT_EQ(read_file(dir / "j.journal"), "one\nthree\n");
}

// A file cut or replaced under the server: the lines go after what is there.
TEST(JournalFile, AppendsAfterAFileShorterThanItWrote) {
    const TempDir dir;
    JournalFile journal(dir / "j.journal", 0);
    ASSERT_TRUE(journal.append("one\ntwo\n", 1000));
    fs::remove(dir / "j.journal");
    // The object remembers 8 bytes but finds a new, empty file. It lowers its size to 0 first;
    // writing at offset 8 would leave a gap of zero bytes in front of the line.
    ASSERT_TRUE(journal.append("three\n", 1000));
    EXPECT_EQ(read_file(dir / "j.journal"), "three\n");
    EXPECT_EQ(journal.size(), 6u);
}

TEST(JournalFile, RefusesToGrowPastItsLimitBeforeTouchingTheFile) {
    const TempDir dir;
    JournalFile journal(dir / "j.journal", 0);
    ASSERT_TRUE(journal.append("12345\n", 10));
    // With 6 bytes held, 6 more do not fit: 6 > 10 - 6.
    const auto refused = journal.append("12345\n", 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::InvalidData);
    EXPECT_EQ(refused.error().text, "would be larger than 10 bytes");
    EXPECT_EQ(read_file(dir / "j.journal"), "12345\n");
    // Four more bytes reach exactly 10, which is allowed, and show that the refusal left the size
    // at 6.
    ASSERT_TRUE(journal.append("123\n", 10));
}

TEST(JournalFile, ClearEmptiesTheFileAndLeavesAMissingOneMissing) {
    const TempDir dir;
    JournalFile journal(dir / "j.journal", 0);
    // Clearing opens without creating, so a missing file counts as success.
    ASSERT_TRUE(journal.clear());
    EXPECT_FALSE(fs::exists(dir / "j.journal"));
    ASSERT_TRUE(journal.append("one\n", 1000));
    ASSERT_TRUE(journal.clear());
    EXPECT_EQ(read_file(dir / "j.journal"), "");
    EXPECT_EQ(journal.size(), 0u);
    ASSERT_TRUE(journal.append("two\n", 1000));
    EXPECT_EQ(read_file(dir / "j.journal"), "two\n");
}

TEST(JournalFile, NeverWritesThroughALink) {
    const TempDir dir;
    write_file(dir / "target", "keep\n");
    fs::create_symlink(dir / "target", dir / "j.journal");
    JournalFile journal(dir / "j.journal", 0);
    const auto through_symlink = journal.append("x\n", 1000);
    ASSERT_FALSE(through_symlink);
    // O_NOFOLLOW makes the open fail with ELOOP, which is 40 on Linux.
    EXPECT_EQ(through_symlink.error().text, "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(journal.clear());
    fs::remove(dir / "j.journal");
    // A hard link opens like any regular file; only its link count of 2 gives it away. That check
    // comes before the mode change and any truncation, so the target keeps its text even when
    // clear is called.
    fs::create_hard_link(dir / "target", dir / "j.journal");
    const auto through_hard_link = journal.append("x\n", 1000);
    ASSERT_FALSE(through_hard_link);
    EXPECT_EQ(through_hard_link.error().text, "not a plain file with one name");
    EXPECT_FALSE(journal.clear());
    EXPECT_EQ(read_file(dir / "target"), "keep\n");
}

}  // namespace

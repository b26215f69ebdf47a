/*
 * Exercises writing private state files through a temporary file and a rename, reading files under
 * a size limit, and splitting text into lines and fields. The tests that touch files work in a
 * fresh temporary directory, set up a situation there, make the call, and then check contents,
 * mode bits and leftover names with small helpers of their own. Cases that hinge on permissions
 * run the call through as_unprivileged, because root is not held back by them. Such a check can
 * hand back only an exit code, so the state of the disk is examined afterwards by the test itself.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;

// A fresh directory that everybody may enter (the unprivileged checks below run as nobody).
class TempDir {
public:
    // mkdtemp replaces the six X characters inside the buffer it is given, hence the mutable
    // string, and creates the directory with mode 0700. The wider mode set afterwards is what lets
    // another user pass through it.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "private_file_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        fs::permissions(path_, fs::perms(0755));
    }
    ~TempDir() {
        std::error_code ignored;
        restore_permissions(path_);
        // The error code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    // Directories the tests made unreadable must be opened again before they can be removed.
    static void restore_permissions(const fs::path& dir) {
        std::error_code ignored;
        // A directory is opened before it is listed, so the walk can get into children that lie
        // below a closed parent.
        fs::permissions(dir, fs::perms(0755), ignored);
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            // is_directory follows links, so links are ruled out separately; recursing through one
            // would change modes outside the temporary tree.
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                restore_permissions(entry.path());
            }
        }
    }
    fs::path path_;
};

// The stream is a temporary that is flushed and closed at the end of its statement, so the bytes
// are on file before the mode is set. Setting the mode explicitly makes it independent of the
// umask. An existing file is truncated first.
void put(const fs::path& path, std::string_view bytes, int mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms(mode));
}

// A missing file makes file_size throw, so the test fails instead of comparing against an empty
// string.
std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(fs::file_size(path), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// A set makes the comparison independent of the order in which the directory lists its entries,
// and a leftover temporary file shows up as an extra name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray special
// bit also fails a comparison with 0600. Links are followed. A failed stat leaves info zeroed and
// gives 0, which none of the tests expect.
int mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 07777);
}

// Serves as user id and as group id; chown, setgid and setuid take the plain number, so no account
// has to be looked up.
constexpr uid_t kNobody = 65534;

// Runs the check as an unprivileged user: in-process when the tests already run as one,
// otherwise in a child that drops to "nobody". The check returns an exit code (0 is success);
// nullopt means no unprivileged user is to be had here.
std::optional<int> as_unprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) {
        return check();
    }
    // A child is needed because setuid called by root gives up root for good, while the remaining
    // tests and the cleanup still run in this process.
    const pid_t child = ::fork();
    // Leaving through _exit skips destructors and exit handlers, so the child neither deletes the
    // TempDir that the parent still examines nor flushes buffered output a second time.
    if (child == 0) {
        // The order matters: supplementary groups and the group id can be changed only while the
        // process is still root, so setuid comes last.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(77);
        }
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 77 is the child's own mark for a failed change of user, so a check must not return it; the
    // codes defined below stay within 0 to 2.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// Hands a path to the user that as_unprivileged runs as.
void give_to_unprivileged(const fs::path& path) {
    // Without root the files already belong to the user who runs the check. A failed ASSERT
    // returns from this helper only, and the calling test goes on.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
}

// Exit codes of the unprivileged checks.
constexpr int kFailedAsExpected = 0;
constexpr int kSucceeded = 1;
// Keeps a failure of the wrong kind apart from an operation that went through, since the number is
// all that comes back from the child.
constexpr int kOtherError = 2;

// ---------------------------------------------------------------------------------------------
// write_private

TEST(WritePrivate, SuccessfulWriteLeavesOnlyTheTargetCreated0600) {
    TempDir dir;
    const fs::path target = dir / "friends.txt";
    ASSERT_TRUE(write_private(target, "1 2 friends\n"));
    EXPECT_EQ(content(target), "1 2 friends\n");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"friends.txt"}));

    // The second text is shorter on purpose: written over the old bytes without truncation it
    // would read "shortriends" instead of "short".
    ASSERT_TRUE(write_private(target, "short"));
    EXPECT_EQ(content(target), "short");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"friends.txt"}));
}

TEST(WritePrivate, TemporaryPathReplacesTheExtension) {
    EXPECT_EQ(temporary_path("/state/accounts.txt"), fs::path("/state/accounts.tmp"));
    EXPECT_EQ(temporary_path("/state/vapid"), fs::path("/state/vapid.tmp"));
    // Only the last extension is replaced, so the .b stays; a name that already ends in .tmp maps
    // to itself.
    EXPECT_EQ(temporary_path("/state/a.b.txt"), fs::path("/state/a.b.tmp"));
    EXPECT_EQ(temporary_path("accounts.tmp"), fs::path("accounts.tmp"));
}

TEST(WritePrivate, StaleTemporaryFileIsTruncatedAndReused) {
    TempDir dir;
    // The leftover is longer than the new text, so any part of it that survived would show in the
    // content check.
    put(dir / "tokens.tmp", "a stale and much longer content left by a failed write\n");
    fs::permissions(dir / "tokens.tmp", fs::perms(0644));
    ASSERT_TRUE(write_private(dir / "tokens.txt", "new\n"));
    EXPECT_EQ(content(dir / "tokens.txt"), "new\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"tokens.txt"}));
    // The reused file does not pass its wider bits on to the state file.
    EXPECT_EQ(fs::status(dir / "tokens.txt").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(WritePrivate, FailedOpenReturnsTheErrorAndKeepsTheOldFile) {
    // The temporary path is taken by a directory, which no one can open for writing.
    TempDir dir;
    put(dir / "accounts.txt", "old\ncontent\n");
    fs::create_directory(dir / "accounts.tmp");
    auto wrote = write_private(dir / "accounts.txt", "new\n");
    ASSERT_FALSE(wrote);
    // Matching the system's text shows that it was the directory in the way that stopped the
    // write.
    EXPECT_NE(wrote.error().text.find("Is a directory"), std::string::npos) << wrote.error().text;
    EXPECT_EQ(content(dir / "accounts.txt"), "old\ncontent\n");
}

TEST(WritePrivate, LinkPlantedAtTheTemporaryPathIsNeverFollowed) {
    // Whoever may write to the state directory aims a link at a file the server must not touch,
    // dangling or not: the write replaces the link, never the file it names.
    TempDir dir;
    // 0644 differs from the 0600 of a state file, so a mode change that went through the link
    // would be noticed as well as a changed content.
    put(dir / "victim", "precious\n", 0644);
    put(dir / "accounts.txt", "old\n");
    for (const char* aim : {"victim", "missing"}) {
        // The rename of the previous round has normally consumed this name already; removing it
        // again does no harm, and create_symlink would throw if something were still there.
        fs::remove(dir / "accounts.tmp");
        fs::create_symlink(dir / aim, dir / "accounts.tmp");
        ASSERT_TRUE(write_private(dir / "accounts.txt", "new\n"));
        EXPECT_EQ(content(dir / "accounts.txt"), "new\n");
        // Renaming a link moves the link itself. Had the write gone through it, accounts.txt would
        // now be a link, and content() would follow it without noticing.
        EXPECT_FALSE(fs::is_symlink(dir / "accounts.txt"));
        EXPECT_EQ(mode_of(dir / "accounts.txt"), 0600);
        EXPECT_EQ(content(dir / "victim"), "precious\n");
        EXPECT_EQ(mode_of(dir / "victim"), 0644);
        // Opening a dangling link with permission to create makes the file it names, so its
        // absence shows that the link was not opened.
        EXPECT_FALSE(fs::exists(dir / "missing"));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"accounts.txt", "victim"}));
    }
}

TEST(WritePrivate, DirectoryPlantedAtTheTemporaryPathFailsTheWriteAndStays) {
    TempDir dir;
    put(dir / "tokens.txt", "old\n");
    fs::create_directory(dir / "tokens.tmp");
    // The file inside would reveal a write that cleared the directory away to free the temporary
    // path.
    put(dir / "tokens.tmp" / "inside", "kept");
    auto wrote = write_private(dir / "tokens.txt", "new\n");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(content(dir / "tokens.txt"), "old\n");
    EXPECT_EQ(content(dir / "tokens.tmp" / "inside"), "kept");
    EXPECT_EQ(names_in(dir / "tokens.tmp"), (std::set<std::string>{"inside"}));
}

TEST(WritePrivate, BytesOverTheLimitAreRefusedBeforeAnythingIsTouched) {
    TempDir dir;
    put(dir / "friends.txt", "old\n");
    // Five bytes against a limit of four. The refusal has to come before the temporary file is
    // created, which is why the names in the directory are compared below.
    auto refused = write_private(dir / "friends.txt", "12345", 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::InvalidData);
    EXPECT_EQ(refused.error().text, "would be larger than 4 bytes");
    EXPECT_EQ(content(dir / "friends.txt"), "old\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"friends.txt"}));
    // Exactly the limit is what the loader still reads, so it is written.
    ASSERT_TRUE(write_private(dir / "friends.txt", "1234", 4));
    EXPECT_EQ(content(dir / "friends.txt"), "1234");
    auto loaded = read_limited(dir / "friends.txt", 4);
    // The result wraps an optional: the first operand rules out an error, the second an absent
    // file.
    ASSERT_TRUE(loaded && *loaded);
}

TEST(WritePrivate, FailedRenameReturnsTheErrorAndKeepsWhatWasThere) {
    // A non-empty directory stands at the path: the rename cannot replace it, whoever runs.
    TempDir dir;
    fs::create_directory(dir / "friends.txt");
    put(dir / "friends.txt" / "inside", "kept");
    auto wrote = write_private(dir / "friends.txt", "new\n");
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().text.find("os error"), std::string::npos) << wrote.error().text;
    EXPECT_EQ(content(dir / "friends.txt" / "inside"), "kept");
    // The temporary file is left behind, to be reused by the next write.
    EXPECT_EQ(content(dir / "friends.tmp"), "new\n");
}

TEST(WritePrivate, FailedRenameOverAnotherUsersFileKeepsItByteForByte) {
    // In a sticky directory a user may create the temporary file but not replace a file that
    // belongs to someone else, so the rename is the step that fails.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up a file owned by another user";
    }
    TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(01777));
    // The test runs as root at this point, so file and directory both belong to root and the
    // unprivileged user owns neither; owning either one would allow the replacement.
    put(dir / "shared" / "friends.txt", "1 2 old\n", 0644);
    // In the child the captured references point into its own copy of the memory, and a failed
    // gtest assertion there would not reach the parent, so the outcome is folded into the exit
    // code.
    auto outcome = as_unprivileged([&] {
        auto wrote = write_private(dir / "shared" / "friends.txt", "new\n");
        if (wrote) {
            return kSucceeded;
        }
        // The kernel reports EPERM for a sticky directory and EACCES for one that is read-only;
        // both are expected to arrive as PermissionDenied.
        return wrote.error().kind == IoKind::PermissionDenied ? kFailedAsExpected : kOtherError;
    });
    if (!outcome) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(*outcome, kFailedAsExpected);
    EXPECT_EQ(content(dir / "shared" / "friends.txt"), "1 2 old\n");
    // The complete new text in the temporary file proves that the write got as far as the rename.
    EXPECT_EQ(content(dir / "shared" / "friends.tmp"), "new\n");
}

TEST(WritePrivate, ReadOnlyDirectoryReturnsTheErrorAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    put(state / "accounts.txt", "1 bob $argon2id$x\n");
    // With file and directory owned by the user of the check, only the missing write bits can be
    // what refuses the write.
    give_to_unprivileged(state / "accounts.txt");
    give_to_unprivileged(state);
    // Closed last, because without root the file could not be put into a directory that is already
    // read-only.
    fs::permissions(state, fs::perms(0555));
    auto outcome = as_unprivileged([&] {
        auto wrote = write_private(state / "accounts.txt", "changed\n");
        if (wrote) {
            return kSucceeded;
        }
        return wrote.error().kind == IoKind::PermissionDenied ? kFailedAsExpected : kOtherError;
    });
    if (!outcome) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here, and root ignores the read-only bits";
    }
    EXPECT_EQ(*outcome, kFailedAsExpected);
    EXPECT_EQ(content(state / "accounts.txt"), "1 bob $argon2id$x\n");
    // Unlike after a failed rename, nothing is left behind, since creating the temporary file is
    // itself the step that is refused.
    EXPECT_FALSE(fs::exists(state / "accounts.tmp"));
}

// ---------------------------------------------------------------------------------------------
// read_limited

TEST(ReadLimited, MissingFileIsAbsent) {
    TempDir dir;
    auto text = read_limited(dir / "nothing.txt", kTinyFileLimit);
    // Absence is a success that holds an empty optional, hence one check for the outer result and
    // one for the inner.
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
}

TEST(ReadLimited, FileOfExactlyTheLimitLoadsAndOneByteMoreFails) {
    TempDir dir;
    put(dir / "key", std::string(1024, 'k'));
    auto exact = read_limited(dir / "key", 1024);
    ASSERT_TRUE(exact);
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ(exact->value().size(), 1024u);

    // A reader that stopped at the limit without looking further would return 1024 bytes here as
    // if they were the whole file.
    put(dir / "key", std::string(1025, 'k'));
    auto over = read_limited(dir / "key", 1024);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, IoKind::InvalidData);
    EXPECT_EQ(over.error().text, "larger than 1024 bytes");
}

TEST(ReadLimited, InvalidUtf8IsInvalidData) {
    TempDir dir;
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x81\n", true},
        {"\xff", false},
        {"\xc0\x80", false},           // overlong NUL
        {"\xe0\x80\xaf", false},       // overlong slash
        {"\xed\xa0\x80", false},       // surrogate
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"ok \xe2\x82", false},        // cut short at the end
        {"\xe2\x28\xa1", false},       // bad continuation
    };
    // A failed ASSERT ends the whole test, not just this round, so the message carries the bytes
    // to tell which case it was.
    for (const auto& c : cases) {
        put(dir / "file.txt", c.bytes);
        auto text = read_limited(dir / "file.txt", kTinyFileLimit);
        if (c.valid) {
            ASSERT_TRUE(text) << c.bytes;
            EXPECT_EQ(text->value(), c.bytes);
            continue;
        }
        ASSERT_FALSE(text) << c.bytes;
        EXPECT_EQ(text.error().kind, IoKind::InvalidData) << c.bytes;
    }
}

TEST(ReadLimited, PathThatCannotBeExaminedIsAnErrorNotAbsent) {
    TempDir dir;
    // A file standing where a directory should be: fails for every user.
    put(dir / "plain", "x");
    // The lookup fails with ENOTDIR. Reporting that as absent would let a caller carry on as if no
    // state had ever been saved.
    auto through_file = read_limited(dir / "plain" / "accounts.txt", kTinyFileLimit);
    ASSERT_FALSE(through_file);
    EXPECT_NE(through_file.error().kind, IoKind::NotFound);
    // A directory itself is no text file.
    EXPECT_FALSE(read_limited(dir.path(), kLargeStateFileLimit));
}

TEST(ReadLimited, DirectoryWithoutSearchPermissionIsAnErrorNotAbsent) {
    TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    put(locked / "accounts.txt", "1 bob\n");
    // 0600 lacks the search bit for the owner and grants others nothing, so the lookup is refused
    // both for the user running the tests and for nobody. Even the existence of the file cannot be
    // told then.
    fs::permissions(locked, fs::perms(0600));
    auto outcome = as_unprivileged([&] {
        auto text = read_limited(locked / "accounts.txt", kTinyFileLimit);
        if (text) {
            return kSucceeded;
        }
        return text.error().kind == IoKind::PermissionDenied ? kFailedAsExpected : kOtherError;
    });
    if (!outcome) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here, and root may search any directory";
    }
    EXPECT_EQ(*outcome, kFailedAsExpected);
}

// ---------------------------------------------------------------------------------------------
// The texts stores build around these, and the line rule of their files.

TEST(ReadRegularFile, OnlyARegularFileItselfIsRead) {
    TempDir dir;
    put(dir / "real", "content");
    put(dir / "big", std::string(kTinyFileLimit + 1, 'a'));
    // A relative target is resolved from the directory of the link, so this one reaches the file
    // created above.
    fs::create_symlink("real", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_directory(dir / "dir");
    // Opening a fifo for reading normally waits for a writer, so a reader that did not guard
    // against this would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto real = read_regular_file(dir / "real", kTinyFileLimit);
    ASSERT_TRUE(real && *real);
    EXPECT_EQ(**real, "content");
    auto missing = read_regular_file(dir / "missing", kTinyFileLimit);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    struct Case {
        std::string name;
        std::string text;
    };
    // ELOOP is what open gives with O_NOFOLLOW when the last component is a link, whether or not
    // its target exists; 40 is its number on Linux.
    for (const Case& c : std::vector<Case>{{"link", "Too many levels of symbolic links (os error 40)"},
                                           {"dangling", "Too many levels of symbolic links (os error 40)"},
                                           {"dir", "not a regular file"},
                                           {"fifo", "not a regular file"},
                                           {"big", "larger than 1024 bytes"}}) {
        auto refused = read_regular_file(dir / c.name, kTinyFileLimit);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().text, c.text) << c.name;
    }
    // The link's own target is still readable by its own name.
    EXPECT_EQ(content(dir / "real"), "content");
}

TEST(StoreFile, SizeAndErrorTexts) {
    TempDir dir;
    put(dir / "accounts.txt", std::string(11, 'a'));
    auto over = read_store_file(dir / "accounts.txt", 10);
    ASSERT_FALSE(over);
    // The size text continues the path as a sentence, without the colon that file_error puts in
    // front of a system error.
    EXPECT_EQ(over.error(), fmt::format("{} is larger than 10 bytes", (dir / "accounts.txt").string()));
    EXPECT_EQ(file_error("state/friends.txt", IoError{IoKind::PermissionDenied, "Permission denied (os error 13)"}),
              "state/friends.txt: Permission denied (os error 13)");
    auto missing = read_store_file(dir / "none.txt", 10);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// A newline ends a line rather than starting another, so a final one adds no empty line. Just one
// carriage return directly before a newline is dropped with it: "a\r\r\n" keeps its first, and
// "end\r" keeps its only one because no newline follows.
TEST(SplitLines, LineEndsAndTheLastLine) {
    const struct {
        std::string_view text;
        std::vector<std::string_view> lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb", {"a\rb"}},
        {"end\r", {"end\r"}},
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    }
}

}  // namespace

// The number of pieces is one more than the number of spaces: "a  b" has two spaces and gives
// three pieces. Empty text therefore gives one empty field, whereas split_lines gives no line for
// it.
TEST(SplitFields, KeepsEmptyPiecesOfDoubledAndTrailingSpaces) {
    using Fields = std::vector<std::string_view>;
    EXPECT_EQ(split_fields("a b c"), (Fields{"a", "b", "c"}));
    EXPECT_EQ(split_fields("a  b"), (Fields{"a", "", "b"}));
    EXPECT_EQ(split_fields("a "), (Fields{"a", ""}));
    EXPECT_EQ(split_fields(""), (Fields{""}));
}

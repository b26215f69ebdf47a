/*
 * Checks the level rules, the prefixes and the descriptor match against literal results. The tests
 * that style text share one fixed instant, kAt, so whole strings can be compared without depending
 * on the clock. Levels are tested first as a table and then again through styled, together with
 * the prefixes. Only the descriptor test needs the system: it opens a file in a temporary
 * directory and builds its input from that file's device and inode.
 */
#include "log_style.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/temp_dir.hpp"

namespace {

using std::chrono::system_clock;
using testing_support::TempDir;

// 2025-01-02T03:04:05.678Z
const system_clock::time_point kAt = system_clock::from_time_t(1735787045) + std::chrono::milliseconds(678);

// Several rows pin the order of the checks. "security: login failed" contains "failed" yet stays
// Security, and the same kind of prefix on standard output is only Info. The delete-account row
// has no "security: " and gets its level from the "[admin] " tag alone.
TEST(LogStyle, LevelsFollowTheStreamAndTheText) {
    const std::vector<std::tuple<LogStream, std::string, LogLevel>> rows = {
        {LogStream::Out, "lobby listening tcp/127.0.0.1:10901", LogLevel::Info},
        {LogStream::Out, "security: looks like one but is on standard output", LogLevel::Info},
        {LogStream::Err, "security: login failed: racer from 127.0.0.1", LogLevel::Security},
        {LogStream::Err, "[web] security: password changed: racer from 127.0.0.1", LogLevel::Security},
        {LogStream::Err, "[admin] delete-account Racer (user ID 3) with 0 companions (by user ID 0)",
         LogLevel::Security},
        {LogStream::Err, "[admin] security: control connection refused: user ID 65534 (process 9)",
         LogLevel::Security},
        {LogStream::Err, "valdrome-server: warning: listening on 0.0.0.0 accepts connections", LogLevel::Warning},
        {LogStream::Err, "valdrome-server: accounts.txt: line 1: bad hash", LogLevel::Error},
        {LogStream::Err, "[lobby] connection from 1.2.3.4:5 refused: limit per address", LogLevel::Warning},
        {LogStream::Err, "[tunnel 4] 1.2.3.4:5: TLS handshake: unexpected eof", LogLevel::Warning},
        {LogStream::Err, "[web] sign-up failed: accounts.txt: No space left on device", LogLevel::Error},
        {LogStream::Err, "[lobby 3] internal fault: bad_alloc", LogLevel::Error},
        {LogStream::Err, "game 5: user 3 changed the settings", LogLevel::Warning},
    };
    for (const auto& [stream, line, level] : rows) {
        // The line is streamed so that a failure names its row; the loop then carries on with the
        // rest.
        EXPECT_EQ(level_of(stream, line), level) << line;
    }
}

// A default LogStyle has both flags off, so styled returns a copy before it looks at any line.
TEST(LogStyle, PlainLeavesTheTextAsItIs) {
    const std::string text = "one\ntwo\n";
    EXPECT_EQ(styled(text, LogStream::Err, LogStyle{}, kAt), text);
}

// "plain" matches no rule and falls back to a warning on standard error, hence "<4>". The last
// newline must not produce a fourth prefix.
TEST(LogStyle, TheJournalGetsThePriorityOfEveryLine) {
    const std::string text = "security: login failed: x from 1.2.3.4\nvaldrome-server: warning: w\nplain\n";
    EXPECT_EQ(styled(text, LogStream::Err, LogStyle{.journal = true}, kAt),
              "<5>security: login failed: x from 1.2.3.4\n<4>valdrome-server: warning: w\n<4>plain\n");
    // A packet dump is one write of many lines: each line is an event of its own.
    EXPECT_EQ(styled("a\nb", LogStream::Out, LogStyle{.journal = true}, kAt), "<6>a\n<6>b");
    EXPECT_EQ(styled("valdrome-server: x\n", LogStream::Err, LogStyle{.journal = true}, kAt),
              "<3>valdrome-server: x\n");
}

TEST(LogStyle, TimestampsAreUtcToTheMillisecondWithTheLevel) {
    EXPECT_EQ(rfc3339_millis(kAt), "2025-01-02T03:04:05.678Z");
    // The epoch shows the zero padding: the milliseconds print as "000", not "0".
    EXPECT_EQ(rfc3339_millis(system_clock::from_time_t(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(styled("ready\n", LogStream::Out, LogStyle{.timestamps = true}, kAt),
              "2025-01-02T03:04:05.678Z info ready\n");
    // "b failed" has no known prefix and becomes an error by that word alone. Both lines carry the
    // same time, as it is formatted once per call.
    EXPECT_EQ(styled("security: a\nb failed\n", LogStream::Err, LogStyle{.timestamps = true}, kAt),
              "2025-01-02T03:04:05.678Z security security: a\n2025-01-02T03:04:05.678Z error b failed\n");
    // With both flags set the priority has to come first, because journald looks for it at the
    // very start of the line.
    EXPECT_EQ(styled("w\n", LogStream::Err, LogStyle{.journal = true, .timestamps = true}, kAt),
              "<4>2025-01-02T03:04:05.678Z warn w\n");
}

TEST(LogStyle, TheJournalStreamMustNameTheDescriptorsOwnDeviceAndInode) {
    TempDir dir;
    const auto path = dir.path() / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    const std::string own = fmt::format("{}:{}", info.st_dev, info.st_ino);
    EXPECT_TRUE(is_journal_stream(own.c_str(), fd));
    // One number is changed at a time, which shows that a match on the device or the inode alone
    // is not enough.
    EXPECT_FALSE(is_journal_stream(fmt::format("{}:{}", info.st_dev, info.st_ino + 1).c_str(), fd));
    EXPECT_FALSE(is_journal_stream(fmt::format("{}:{}", info.st_dev + 1, info.st_ino).c_str(), fd));
    EXPECT_FALSE(is_journal_stream(nullptr, fd));
    // These fail in parsing, before fstat is reached: "" and "12" have no colon, ":", "12:" and
    // ":34" have an empty half, and "a:b", "12:34x" and "-1:5" hold characters an unsigned number
    // cannot take.
    for (const char* bad : {"", ":", "12", "12:", ":34", "a:b", "12:34x", "-1:5"}) {
        EXPECT_FALSE(is_journal_stream(bad, fd)) << bad;
    }
    ::close(fd);
}

}  // namespace

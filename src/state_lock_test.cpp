#include "state_lock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class StateLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "state-lock-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path lock_path() const { return state_lock_path(dir_ / "accounts.txt"); }

    fs::path dir_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line + "\n";
    }
    return text;
}

TEST_F(StateLockTest, TheLockFileLiesBesideTheAccountsFile) {
    EXPECT_EQ(state_lock_path("state/accounts.txt"), fs::path("state/accounts.txt.lock"));
}

TEST_F(StateLockTest, TheHolderIsNamedToTheSecondTaker) {
    auto first = StateLock::acquire(lock_path());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(contents(lock_path()), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(lock_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto second = StateLock::acquire(lock_path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, StateLockError::Kind::Held);
    EXPECT_EQ(second.error().holder, ::getpid());
    EXPECT_EQ(second.error().to_string(),
              lock_path().string() + " is held by process " + std::to_string(::getpid()) +
                  ": another server runs on this state");
}

TEST_F(StateLockTest, DroppingTheLockLetsTheNextTakeIt) {
    { auto first = StateLock::acquire(lock_path()); ASSERT_TRUE(first); }
    EXPECT_TRUE(StateLock::acquire(lock_path()));
}

// kill -9 leaves the file behind but never the lock: the kernel drops it with the process.
TEST_F(StateLockTest, AKilledHolderLeavesNoStaleLock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = StateLock::acquire(lock_path());
        const char byte = lock ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    auto while_held = StateLock::acquire(lock_path());
    ASSERT_FALSE(while_held);
    EXPECT_EQ(while_held.error().holder, child);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(StateLock::acquire(lock_path()));
}

TEST_F(StateLockTest, ALinkAtTheLockPathIsNotFollowed) {
    const fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << "keep me\n";
    fs::create_symlink(target, lock_path());
    auto lock = StateLock::acquire(lock_path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, StateLockError::Kind::Io);
    EXPECT_EQ(contents(target), "keep me\n");
}

}  // namespace

// The friend store never writes a file its loader would refuse: a change that would take the
// file past its limit fails as on a full disk and changes nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "friends.hpp"
#include "private_file.hpp"
#include "testing/temp_dir.hpp"

namespace {

TEST(FriendsFileLimit, ChangeOverTheLimitIsRefusedAndUndone) {
    testing_support::TempDir dir;
    const auto file = dir / "friends.txt";
    auto store = MemoryFriends::open(file);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->request(UserId{1}, UserId{2}));
    auto before = read_limited(file, kLargeStateFileLimit);
    ASSERT_TRUE(before && *before);
    const std::uint64_t limit = (*before)->size() + 5;  // one more line does not fit
    (*store)->set_file_limit(limit);

    const auto refused = (*store)->request(UserId{1}, UserId{3});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              FriendError::internal(fmt::format("{}: would be larger than {} bytes", file.string(), limit)));
    EXPECT_FALSE((*store)->block(UserId{4}, UserId{5}));
    EXPECT_EQ((*store)->len(), 1u);
    EXPECT_FALSE((*store)->standing(UserId{1}, UserId{3}).request_sent);
    auto after = read_limited(file, kLargeStateFileLimit);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, **before);

    // A change that fits still goes through.
    EXPECT_EQ((*store)->accept(UserId{2}, UserId{1}), true);
    EXPECT_TRUE((*store)->standing(UserId{1}, UserId{2}).friends);
    EXPECT_TRUE(MemoryFriends::open(file));
}

}  // namespace

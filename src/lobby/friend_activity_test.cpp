/*
 * Exercises FriendActivity through its public calls on a fresh object per test: default and
 * replaced presences, the direction of invitations, and what cancelling and signing off remove.
 * The return values matter as much as the state, since they tell whether an invitation was open
 * and who was on its other side.
 */
#include "lobby/friend_activity.hpp"

#include <gtest/gtest.h>

namespace {

const UserId a{1};
const UserId b{2};

TEST(FriendActivity, PresenceDefaultsAndReplacement) {
    FriendActivity activity;
    EXPECT_EQ(activity.presence(a), (Presence{0, false}));
    activity.set_presence(a, 5, true);
    EXPECT_EQ(activity.presence(a), (Presence{5, true}));
    // The second call replaces the whole entry, so `join` goes back to false together with the new
    // number.
    activity.set_presence(a, Presence{8, false});
    EXPECT_EQ(activity.presence(a), (Presence{8, false}));
    EXPECT_EQ(activity.presence(b), (Presence{0, false}));
}

TEST(FriendActivity, InvitationsHaveADirection) {
    FriendActivity activity;
    EXPECT_TRUE(activity.invite(a, b));
    EXPECT_FALSE(activity.invite(a, b));
    EXPECT_TRUE(activity.invited(a, b));
    EXPECT_FALSE(activity.invited(b, a));
}

TEST(FriendActivity, CancelRemovesBothDirections) {
    FriendActivity activity;
    activity.invite(a, b);
    // The arguments are swapped against the invitation on purpose: the order does not matter for
    // cancelling, unlike for invited().
    EXPECT_TRUE(activity.cancel_invites(b, a));
    EXPECT_FALSE(activity.invited(a, b));
    EXPECT_FALSE(activity.cancel_invites(a, b));

    activity.invite(a, b);
    activity.invite(b, a);
    EXPECT_TRUE(activity.cancel_invites(a, b));
    EXPECT_FALSE(activity.invited(a, b));
    EXPECT_FALSE(activity.invited(b, a));
    EXPECT_TRUE(activity.invite(b, a));  // can be opened again
}

TEST(FriendActivity, SignOffReturnsTheOthersInPairOrder) {
    FriendActivity activity;
    const UserId user{4};
    activity.set_presence(user, 3, true);
    activity.invite(user, UserId{7});
    activity.invite(UserId{5}, user);
    activity.invite(user, UserId{3});
    activity.invite(UserId{2}, user);
    activity.invite(UserId{5}, UserId{7});  // between others, stays
    // The order follows the pairs and not the returned ids: (2,4), (4,3), (4,7), (5,4). That is
    // why 5 comes after 7, and the order of the invite() calls plays no part.
    EXPECT_EQ(activity.sign_off(user), (std::vector<UserId>{UserId{2}, UserId{3}, UserId{7}, UserId{5}}));
    EXPECT_EQ(activity.presence(user), Presence{});
    EXPECT_FALSE(activity.invited(user, UserId{7}));
    EXPECT_FALSE(activity.invited(UserId{5}, user));
    EXPECT_TRUE(activity.invited(UserId{5}, UserId{7}));
    // Signing off again is harmless and finds nothing.
    EXPECT_TRUE(activity.sign_off(user).empty());
    // The removed pairs can be opened again, so nothing of them was left behind.
    EXPECT_TRUE(activity.invite(UserId{5}, user));
    EXPECT_TRUE(activity.invite(user, UserId{3}));
}

TEST(FriendActivity, SignOffNamesAPlayerWithInvitationsBothWaysTwice) {
    FriendActivity activity;
    const UserId user{4};
    activity.invite(user, UserId{3});
    activity.invite(UserId{3}, user);
    // The removed pairs are (3,4) and (4,3), and the other user is 3 in both.
    EXPECT_EQ(activity.sign_off(user), (std::vector<UserId>{UserId{3}, UserId{3}}));
    EXPECT_FALSE(activity.invited(UserId{3}, user));
}

}  // namespace

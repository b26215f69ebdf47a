/*
 * Checks the registry through its public interface: entries live exactly as long as the Presence
 * that join returned, and a hang-up reaches a user and the companions whose owner is that user.
 * The hang-up functions given here only record a name, so the second test can compare who was
 * called and in which order.
 */
#include "lobby/online_players.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

OnlinePlayer player(std::uint32_t user, std::string name, std::optional<std::uint32_t> owner = std::nullopt) {
    OnlinePlayer p;
    p.user = UserId{user};
    p.owner = owner ? std::optional<UserId>(UserId{*owner}) : std::nullopt;
    p.name = std::move(name);
    p.address = IpAddress::v4({127, 0, 0, 1});
    p.since = 1000 + user;
    return p;
}

TEST(OnlinePlayers, EntriesLeaveWhenTheirPresenceIsDropped) {
    auto online = OnlinePlayers::create();
    auto racer = online->join(player(1, "Racer"), {});
    {
        auto rival = online->join(player(2, "Rival"), {});
        rival.set_persona("Rival");
        ASSERT_EQ(online->list().size(), 2u);
        EXPECT_EQ(online->list()[1].persona, std::optional<std::string>("Rival"));
        EXPECT_EQ(online->with_persona(), 1u);
    }
    ASSERT_EQ(online->list().size(), 1u);
    EXPECT_EQ(online->list()[0].name, "Racer");
    // A moved presence leaves once, with its new owner.
    OnlinePlayers::Presence moved = std::move(racer);
    EXPECT_EQ(online->connections(), 1u);
    // The old registration leaves during this assignment. The variable it was first moved from
    // holds no registry any more, so its destructor removes nothing.
    moved = OnlinePlayers::Presence();
    EXPECT_EQ(online->connections(), 0u);
}

TEST(OnlinePlayers, HangingUpReachesTheUsersConnectionsAndTheirCompanionsOnly) {
    auto online = OnlinePlayers::create();
    std::vector<std::string> ended;
    auto first = online->join(player(1, "Racer"), [&] { ended.push_back("Racer 1"); });
    auto second = online->join(player(1, "Racer"), [&] { ended.push_back("Racer 2"); });
    auto companion = online->join(player(5, "Racer2", 1), [&] { ended.push_back("companion"); });
    auto other = online->join(player(2, "Rival"), [&] { ended.push_back("Rival"); });
    // User 1 matches twice and user 5 once, through its owner; the order is that of joining.
    EXPECT_EQ(online->hang_up(UserId{1}), 3u);
    EXPECT_EQ(ended, (std::vector<std::string>{"Racer 1", "Racer 2", "companion"}));

    ended.clear();
    second = OnlinePlayers::Presence();
    // The earlier hang-up removed no entry, so the two remaining ones are called again.
    EXPECT_EQ(online->hang_up(UserId{1}), 2u);
    EXPECT_EQ(ended, (std::vector<std::string>{"Racer 1", "companion"}));
    EXPECT_EQ(online->hang_up(UserId{9}), 0u);
}

}  // namespace

/*
 * Checks the directory through its public operations, mostly with a fresh directory per test so
 * that IDs start at 1 and no membership carries over. Small helpers build players and settings and
 * reduce a game to its user IDs in join order, which makes host order and membership easy to
 * compare. Besides return values, the tests often look a user up again afterwards, to show that a
 * refused call left the stored state alone or that a successful one reached it. One test runs
 * joins from several threads against a single seat.
 */
#include "games.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

Player player(std::uint32_t user) {
    return Player{fmt::format("player{}", user), "", UserId{user}, virtual_address(UserId{user}),
                  virtual_address(UserId{user}), 0};
}

// Sizes have to be given because the defaults of zero fail validation. The result is public and
// has no password, so a game made from it takes quick joins whenever its maximum leaves a seat.
GameSettings sized(std::uint8_t min_size, std::uint8_t max_size) {
    GameSettings settings;
    settings.name = "race";
    settings.min_size = min_size;
    settings.max_size = max_size;
    return settings;
}

std::vector<std::uint32_t> users_of(const GameView& game) {
    std::vector<std::uint32_t> users;
    for (const Player& p : game.players) {
        users.push_back(p.user.value);
    }
    return users;
}

TEST(GameError, DisplayTexts) {
    EXPECT_EQ(to_string(GameError::AlreadyInGame), "already in a game");
    EXPECT_EQ(to_string(GameError::BadSettings), "bad game settings");
    EXPECT_EQ(to_string(GameError::NotHost), "not the session host");
    // This one goes through the fmt formatter, which relies on the same texts.
    EXPECT_EQ(fmt::format("{}", GameError::NoGame), "no game found");
}

TEST(VirtualAddress, IsTheLow22BitsAbove100_64) {
    EXPECT_EQ(virtual_address(UserId{1}).to_string(), "100.64.0.1");
    // The largest 22-bit value fills all the free bits: 0x64400000 | 0x3FFFFF is 0x647FFFFF.
    EXPECT_EQ(virtual_address(UserId{0x3FFFFF}).to_string(), "100.127.255.255");
    // Bit 22 is masked off, so 0x400001 ends up at the same address as user 1.
    EXPECT_EQ(virtual_address(UserId{0x400001}).to_string(), "100.64.0.1");
    EXPECT_EQ(virtual_address(UserId{2147483647}).to_string(), "100.127.255.255");
}

TEST(GameDirectory, SizeRules) {
    struct Case {
        std::uint8_t min_size;
        std::uint8_t max_size;
        bool valid;
    };
    // The refused pairs cover a minimum below 1, a minimum above the maximum and a maximum above
    // 9. {0, 0} and {10, 10} are in order between themselves and fail on one bound alone. The
    // accepted pairs include both ends of the range.
    const Case cases[] = {{0, 4, false}, {5, 4, false}, {1, 10, false}, {0, 0, false}, {10, 10, false},
                          {1, 1, true},  {1, 9, true},  {9, 9, true},   {2, 4, true}};
    for (const Case& c : cases) {
        // A new directory for each case keeps an earlier accepted game from turning the next
        // result into AlreadyInGame.
        GameDirectory games;
        auto created = games.create(player(1), sized(c.min_size, c.max_size));
        SCOPED_TRACE(fmt::format("min {} max {}", c.min_size, c.max_size));
        if (c.valid) {
            EXPECT_TRUE(created.has_value());
            continue;
        }
        // Stops here on an unexpected success, because reading the error of a result that holds a
        // value is undefined.
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), GameError::BadSettings);
        // The refusal must not leave the user registered in a game.
        EXPECT_FALSE(games.game_of(UserId{1}).has_value());
    }
}

TEST(GameDirectory, CreateHandsOutIdsInOrderAndNeverReusesThem) {
    GameDirectory games;
    auto first = games.create(player(1), sized(1, 4));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(users_of(*first), std::vector<std::uint32_t>{1});
    EXPECT_EQ(first->settings.name, "race");

    EXPECT_FALSE(games.leave(UserId{1}).has_value());  // game 1 closes
    EXPECT_EQ(games.create(player(2), sized(1, 4))->id, 2u);
    EXPECT_EQ(games.create(player(3), sized(1, 4))->id, 3u);
}

TEST(GameDirectory, AlreadyInGameForCreateAndQuickJoin) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 4)).has_value());
    ASSERT_TRUE(games.create(player(2), sized(1, 4)).has_value());
    EXPECT_EQ(games.create(player(1), sized(1, 4)).error(), GameError::AlreadyInGame);
    // Game 2 has three quick-match seats and one player, so the refusal comes from user 1's
    // membership and not from a lack of room.
    EXPECT_EQ(games.quick_join(player(1)).error(), GameError::AlreadyInGame);
    EXPECT_EQ(games.game_of(UserId{2})->players.size(), 1u);
    // A refused creation takes no ID.
    EXPECT_EQ(games.create(player(3), sized(1, 4))->id, 3u);
}

TEST(GameDirectory, CallersGetCopies) {
    GameDirectory games;
    auto created = games.create(player(1), sized(1, 4));
    // Both changes touch only the returned copy; the lookup below must still show the stored game.
    created->players.clear();
    created->settings.name = "changed";
    auto stored = games.game_of(UserId{1});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->settings.name, "race");
    EXPECT_EQ(users_of(*stored), std::vector<std::uint32_t>{1});
}

TEST(GameDirectory, IdWrapSkipsZeroAndOpenGames) {
    GameDirectory games;
    ASSERT_EQ(games.create(player(1), sized(1, 4))->id, 1u);
    ASSERT_EQ(games.create(player(2), sized(1, 4))->id, 2u);
    ASSERT_EQ(games.create(player(3), sized(1, 4))->id, 3u);
    games.leave(UserId{2});  // 2 is free again, 1 and 3 stay open

    // The next creation counts up to 0xFFFFFFFF. The one after wraps, passes over 0 and the open
    // game 1, and settles on 2.
    games.test_set_last_id(0xFFFFFFFE);
    EXPECT_EQ(games.create(player(4), sized(1, 4))->id, 0xFFFFFFFFu);
    EXPECT_EQ(games.create(player(5), sized(1, 4))->id, 2u);
    // Counting goes on from 2, and 3 is still open, so 4 is the next free ID.
    EXPECT_EQ(games.create(player(6), sized(1, 4))->id, 4u);
    // The games passed over must still hold their own players.
    EXPECT_EQ(users_of(*games.game_of(UserId{1})), std::vector<std::uint32_t>{1});
    EXPECT_EQ(users_of(*games.game_of(UserId{3})), std::vector<std::uint32_t>{3});
}

TEST(GameDirectory, QuickJoinCapacityIsMaximumMinusOneAtMostEight) {
    struct Case {
        std::uint8_t max_size;
        std::size_t players;  // the host included
    };
    // A maximum of 1 gives no seats and 2 gives one, which the host already takes, so nobody can
    // join either. A maximum of 3 admits one more player, and 9 admits seven beside the host.
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{9, 8}}) {
        SCOPED_TRACE(fmt::format("max {}", c.max_size));
        GameDirectory games;
        // The host's ID is far from the joiners, who count up from 1, so no join fails because its
        // user is already in a game.
        ASSERT_TRUE(games.create(player(100), sized(1, c.max_size)).has_value());
        std::uint32_t next = 1;
        while (games.quick_join(player(next)).has_value()) {
            ++next;
        }
        // The loop stops at the first refusal without advancing, so this repeats the same refused
        // player to see the reason.
        EXPECT_EQ(games.quick_join(player(next)).error(), GameError::NoGame);
        EXPECT_EQ(games.game_of(UserId{100})->players.size(), c.players);
    }
}

TEST(GameDirectory, QuickJoinSkipsPrivateAndPasswordGamesAndTakesTheLowestId) {
    GameDirectory games;
    GameSettings hidden = sized(1, 9);
    hidden.is_private = true;
    GameSettings locked = sized(1, 9);
    locked.password = "secret";
    ASSERT_EQ(games.create(player(1), hidden)->id, 1u);
    ASSERT_EQ(games.create(player(2), locked)->id, 2u);
    // Both games have seven seats left, so only the private flag and the password can keep the
    // player out.
    EXPECT_EQ(games.quick_join(player(10)).error(), GameError::NoGame);

    ASSERT_EQ(games.create(player(3), sized(1, 4))->id, 3u);
    ASSERT_EQ(games.create(player(4), sized(1, 2))->id, 4u);  // full with its host
    ASSERT_EQ(games.create(player(5), sized(1, 4))->id, 5u);
    // Games 3 and 5 both have room, and the lower ID must win.
    auto joined = games.quick_join(player(10));
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->id, 3u);
    EXPECT_EQ(users_of(*joined), (std::vector<std::uint32_t>{3, 10}));
    // Looking the game up by user shows that the index was updated along with the player list.
    EXPECT_EQ(games.game_of(UserId{10})->id, 3u);
}

TEST(GameDirectory, HostHandOverInJoinOrderAndEmptyGameRemoved) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 9)).has_value());
    ASSERT_TRUE(games.quick_join(player(2)).has_value());
    ASSERT_TRUE(games.quick_join(player(3)).has_value());

    auto after_host = games.leave(UserId{1});
    ASSERT_TRUE(after_host.has_value());
    EXPECT_EQ(users_of(*after_host), (std::vector<std::uint32_t>{2, 3}));
    // User 2 moved to the front when user 1 left, so it now passes the host check that user 3
    // fails.
    EXPECT_EQ(games.change_settings(UserId{2}, 1, sized(2, 5))->settings.max_size, 5);
    EXPECT_EQ(games.change_settings(UserId{3}, 1, sized(2, 5)).error(), GameError::NotHost);

    EXPECT_FALSE(games.leave(UserId{1}).has_value());  // in no game any more
    EXPECT_EQ(users_of(*games.leave(UserId{2})), std::vector<std::uint32_t>{3});
    // The empty result here means the game closed, whereas the one for user 1 above meant there
    // was nothing to leave.
    EXPECT_FALSE(games.leave(UserId{3}).has_value());
    EXPECT_FALSE(games.game_of(UserId{3}).has_value());
    // Had the empty game stayed in the map, its maximum of 5 would have given four free seats and
    // this join would have succeeded.
    EXPECT_EQ(games.quick_join(player(4)).error(), GameError::NoGame);  // the game is gone
}

TEST(GameDirectory, ChangeSettingsErrorPrecedence) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 4)).has_value());
    ASSERT_TRUE(games.quick_join(player(2)).has_value());
    struct Case {
        std::uint32_t user;
        GameId game;
        GameSettings settings;
        GameError error;
    };
    // Rows that break several rules at once fix the order of the checks. User 7 is in no game at
    // all and still gets NotHost, because only the first player is compared.
    const Case cases[] = {
        {2, 99, sized(0, 4), GameError::BadSettings},  // bad sizes win over a missing game
        {1, 1, sized(4, 3), GameError::BadSettings},
        {2, 99, sized(1, 4), GameError::NoGame},       // a missing game wins over not hosting
        {1, 99, sized(1, 4), GameError::NoGame},
        {2, 1, sized(1, 4), GameError::NotHost},
        {7, 1, sized(1, 4), GameError::NotHost},
    };
    for (const Case& c : cases) {
        auto changed = games.change_settings(UserId{c.user}, c.game, c.settings);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error(), c.error) << "user " << c.user << " game " << c.game;
    }
    // None of the refused calls may have altered the stored settings.
    EXPECT_EQ(games.game_of(UserId{1})->settings, sized(1, 4));
}

TEST(GameDirectory, ChangeSettingsReplacesEverythingButPlayersAndId) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 9)).has_value());
    ASSERT_TRUE(games.quick_join(player(2)).has_value());
    ASSERT_TRUE(games.quick_join(player(3)).has_value());
    // A maximum of 2 is accepted for a game of three, and the check on the user list below shows
    // that nobody is removed to fit.
    GameSettings next = sized(1, 2);  // smaller than the game already is
    next.name = "renamed";
    next.password = "pw";
    next.seed = 77;
    auto changed = games.change_settings(UserId{1}, 1, next);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->settings, next);
    EXPECT_EQ(changed->id, 1u);
    EXPECT_EQ(users_of(*changed), (std::vector<std::uint32_t>{1, 2, 3}));
    // Looked up through another player, the game compares equal in settings, players and ID.
    EXPECT_EQ(*games.game_of(UserId{3}), *changed);
}

TEST(GameDirectory, FellowAtFindsOnlyOtherPlayersOfTheSameGame) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 9)).has_value());
    ASSERT_TRUE(games.quick_join(player(2)).has_value());
    ASSERT_TRUE(games.quick_join(player(0x400001)).has_value());  // shares user 1's address
    GameSettings hidden = sized(1, 9);
    hidden.is_private = true;
    ASSERT_TRUE(games.create(player(3), hidden).has_value());

    EXPECT_EQ(games.fellow_at(UserId{1}, virtual_address_bits(UserId{2})), UserId{2});
    // Users 1 and 0x400001 both match this address, and user 1 stands earlier in the list.
    EXPECT_EQ(games.fellow_at(UserId{2}, virtual_address_bits(UserId{1})), UserId{1});  // first in join order
    // The asking user is skipped, so its own address leads to the other player that shares it.
    EXPECT_EQ(games.fellow_at(UserId{1}, virtual_address_bits(UserId{1})), UserId{0x400001});
    // User 3 exists but sits in a different game, which is not searched.
    EXPECT_EQ(games.fellow_at(UserId{1}, virtual_address_bits(UserId{3})), std::nullopt);
    // Alone in its game, user 3 has no fellow, not even itself.
    EXPECT_EQ(games.fellow_at(UserId{3}, virtual_address_bits(UserId{3})), std::nullopt);
    EXPECT_EQ(games.fellow_at(UserId{9}, virtual_address_bits(UserId{1})), std::nullopt);
}

// A maximum of 4 gives three quick-match seats. If the search for room and the append were not one
// step under the lock, several threads could see the same free seat and all take it. Twenty rounds
// give such an overlap more chances to show.
TEST(GameDirectory, ConcurrentQuickJoinsForTheLastSeatHaveOneWinner) {
    for (int round = 0; round < 20; ++round) {
        GameDirectory games;
        ASSERT_TRUE(games.create(player(1), sized(1, 4)).has_value());
        ASSERT_TRUE(games.quick_join(player(2)).has_value());  // one of three seats left

        constexpr int kThreads = 16;
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // The threads spin until all have been created, so that their joins fall close
                // together.
                while (!go.load()) {
                }
                // IDs 100 to 115 are distinct, so a loser is turned away for lack of room and not
                // for being in a game.
                if (games.quick_join(player(static_cast<std::uint32_t>(100 + i))).has_value()) {
                    winners.fetch_add(1);
                }
            });
        }
        go.store(true);
        // The threads use this round's locals by reference, so they must end before the counts are
        // read and the locals go away.
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(games.game_of(UserId{1})->players.size(), 3u);
    }
}

}  // namespace

// The index names the game a user is in now, and a leave that names another game must change
// nothing. Here user 2 is in game 2 when the removal from game 1 arrives.
TEST(GameDirectory, LeavingFromAGameSparesAGameJoinedSince) {
    GameDirectory games;
    ASSERT_TRUE(games.create(player(1), sized(1, 9)).has_value());
    ASSERT_TRUE(games.quick_join(player(2)).has_value());
    // Player 2 moves on to a game of its own before a kick from game 1 is carried out.
    ASSERT_TRUE(games.leave(UserId{2}).has_value());
    ASSERT_TRUE(games.create(player(2), sized(1, 9)).has_value());
    EXPECT_FALSE(games.leave(UserId{2}, 1).has_value());
    // An empty result alone could also mean that the game closed, so this lookup proves that user
    // 2 stayed in game 2.
    EXPECT_EQ(games.game_of(UserId{2})->id, 2u);
    EXPECT_FALSE(games.leave(UserId{2}, 2).has_value());  // it was alone: the game closes
    EXPECT_FALSE(games.game_of(UserId{2}).has_value());
}

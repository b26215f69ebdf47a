/*
 * Checks that the in-memory settings store keeps the latest bytes per user, hands out independent
 * copies and stands up to parallel use, with a fresh store in each test so that no state carries
 * over.
 */
#include "settings.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MemorySettings, NothingSavedLoadsNone) {
    MemorySettings store;
    EXPECT_FALSE(store.load(UserId{1}).has_value());
}

TEST(MemorySettings, SaveReplacesAndLoadReturnsACopyPerUser) {
    MemorySettings store;
    store.save(UserId{1}, bytes("A=1\n"));
    store.save(UserId{2}, bytes("B=2\n"));
    store.save(UserId{1}, bytes("C=3\n"));

    auto first = store.load(UserId{1});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, bytes("C=3\n"));
    first->clear();  // a copy: the store keeps its own
    EXPECT_EQ(store.load(UserId{1}), bytes("C=3\n"));
    EXPECT_EQ(store.load(UserId{2}), bytes("B=2\n"));
}

TEST(MemorySettings, KeepsEveryByteIncludingNul) {
    MemorySettings store;
    // Spelled out byte by byte, because a string_view made from a literal ends at the first NUL
    // and would lose the last byte.
    const std::vector<std::uint8_t> body{'X', '=', '1', 0};
    store.save(UserId{7}, body);
    EXPECT_EQ(store.load(UserId{7}), body);
}

TEST(MemorySettings, ConcurrentSavesAndLoadsOfManyUsers) {
    MemorySettings store;
    std::vector<std::thread> threads;
    // Each thread keeps to its own user ID, so the threads share the map but no entry, and each
    // user's final value is known: the last i, 499.
    for (std::uint32_t t = 1; t <= 4; ++t) {
        threads.emplace_back([&store, t] {
            for (std::uint32_t i = 0; i < 500; ++i) {
                store.save(UserId{t}, bytes(std::to_string(i)));
                (void)store.load(UserId{t});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint32_t t = 1; t <= 4; ++t) {
        EXPECT_EQ(store.load(UserId{t}), bytes("499"));
    }
}

}  // namespace

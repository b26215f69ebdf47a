/*
 * Exercises the Argon2id hashing, the PHC checker, the B64 pair and the block cache through their
 * public functions alone. One reference string from an independent tool pins the output format and
 * the hash value, so a mistake made alike in hashing and checking still shows. The cache test
 * reads a process-wide count, which hashes from the other tests also feed, and so it checks bounds
 * instead of an exact number.
 */
#include "password_hash.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Made by the argon2 command-line tool (RFC 9106 Argon2id) at the accounts' parameters.
constexpr std::string_view kToolHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE";

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PasswordHash, ReproducesTheCommandLineTool) {
    auto hash = argon2id_hash("hunter22", bytes("saltsaltsaltsalt"), Argon2Cost{});
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, kToolHash);
    EXPECT_TRUE(argon2id_matches(kToolHash, "hunter22"));
    EXPECT_FALSE(argon2id_matches(kToolHash, "hunter23"));
}

TEST(PasswordHash, UnreadableStringsMatchNothing) {
    // Each row spoils one thing in the tool's string: nothing at all, another variant, a missing
    // p, no hash, a hash of one symbol, the bare identifier.
    const std::string_view cases[] = {
        "",
        "$argon2i$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE",
        "$argon2id$v=19$m=19456,t=2$c2FsdHNhbHRzYWx0c2FsdA$93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE",
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA",
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$9",
        "$argon2id",
    };
    for (auto encoded : cases) {
        EXPECT_FALSE(argon2id_matches(encoded, "hunter22")) << encoded;
    }
}

TEST(PasswordHash, B64RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    // Sizes 0 to 39 pass through every remainder modulo 3, so each possible tail of one, two or no
    // leftover bytes is encoded.
    for (int length = 0; length < 40; ++length) {
        const std::string text = phc_b64_encode(data);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = phc_b64_decode(text);
        ASSERT_TRUE(back) << length;
        EXPECT_EQ(*back, std::string(data.begin(), data.end()));
        data.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
    EXPECT_FALSE(phc_b64_decode("A"));      // one character is no byte
    // Two symbols carry 12 bits and one byte takes 8; B stands for 1, which leaves 0001 over.
    EXPECT_FALSE(phc_b64_decode("AB"));     // leftover bits must be zero
    EXPECT_FALSE(phc_b64_decode("AA=="));   // no padding in PHC strings
}

TEST(PasswordHash, WorkingMemoryCacheStaysBounded) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([i] {
            // A four-digit number keeps each salt distinct and exactly 16 bytes long.
            const std::string salt = "saltsaltsalt" + std::to_string(1000 + i);
            EXPECT_TRUE(argon2id_hash("password", bytes(salt), Argon2Cost{1024, 1, 1}));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GE(argon2_cached_blocks(), 1u);
    EXPECT_LE(argon2_cached_blocks(), 4u);
}

}  // namespace

/*
 * Checks that the system source fills whole buffers with changing bytes, and that the fake serves
 * failures, queued bytes and generated bytes in its fixed order.
 */
#include "random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

TEST(OsEntropy, FillsTheWholeBufferWithFreshBytes) {
    OsEntropy entropy;
    std::array<std::uint8_t, 64> first{};
    std::array<std::uint8_t, 64> second{};
    ASSERT_TRUE(entropy.fill(first));
    ASSERT_TRUE(entropy.fill(second));
    EXPECT_NE(first, second);
    // 64 random bytes all equal to zero happen once in 2^512 draws.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](std::uint8_t b) { return b != 0; }));
    // An empty buffer is a success, as the read loop has nothing to do.
    EXPECT_TRUE(entropy.fill(std::span<std::uint8_t>{}));
}

TEST(FakeEntropy, QueuedBytesFirstThenDistinctDraws) {
    FakeEntropy fake;
    const std::array<std::uint8_t, 3> queued{1, 2, 3};
    fake.queue(queued);
    std::unique_ptr<Entropy> boxed = fake.boxed();  // shares the queue

    // Takes two of the three queued bytes through the boxed copy.
    std::array<std::uint8_t, 2> two{};
    ASSERT_TRUE(boxed->fill(two));
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{1, 2}));
    std::array<std::uint8_t, 16> rest{};
    ASSERT_TRUE(fake.fill(rest));
    // The third queued byte is still there for the original, which shows that both use one queue;
    // the other fifteen are generated.
    EXPECT_EQ(rest[0], 3);

    std::array<std::uint8_t, 16> a{};
    std::array<std::uint8_t, 16> b{};
    // The queue is empty now, so both buffers come entirely from the counter.
    ASSERT_TRUE(fake.fill(a));
    ASSERT_TRUE(fake.fill(b));
    EXPECT_NE(a, b);
}

TEST(FakeEntropy, FailNextFailsExactlyOneFillAndKeepsTheQueue) {
    FakeEntropy fake;
    const std::array<std::uint8_t, 1> queued{7};
    fake.queue(queued);
    // Set after the byte was queued, yet served before it.
    fake.fail_next(IoError{IoKind::UnexpectedEof, "failed to fill whole buffer"});
    std::array<std::uint8_t, 1> byte{};
    auto failed = fake.fill(byte);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(failed.error().text, "failed to fill whole buffer");
    // The failure is spent, and the byte 7 was not lost to it.
    ASSERT_TRUE(fake.fill(byte));
    EXPECT_EQ(byte[0], 7);
}

}  // namespace

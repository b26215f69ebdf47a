/*
 * Drives a Redirector through respond with scripted entropy and checks the replies, the refusals
 * and the state left behind. The fixture's redirector carries its state from one request to the
 * next within a test, while the table of refusals uses a new one for each case.
 */
#include "lobby/redirector.hpp"

#include <gtest/gtest.h>

namespace {

// The NUL is appended separately because building a std::string from a literal stops at the first
// NUL.
const std::string kDirBody = std::string("VERS=1 SKU=PS2 SLUS=SLUS-20001 SDKVERS=3 BUILDDATE=x") + '\0';
const std::string kCipherBody = std::string("RC4+MD5-V2") + '\0';

Packet packet(Tag tag, std::string_view body, Tag code = kZeroCode) {
    return Packet{tag, code, std::vector<std::uint8_t>(body.begin(), body.end())};
}

struct RedirectorTest : ::testing::Test {
    // Must stay above redirector: members are initialised in declaration order, and the
    // redirector's initialiser calls entropy.boxed().
    FakeEntropy entropy;
    Redirector redirector{IpAddress::v4({192, 0, 2, 7}), 10901, entropy.boxed()};

    // Folds success into a fixed text, so that one comparison covers either outcome.
    std::string refusal(Packet request) {
        auto result = redirector.respond(std::move(request));
        return result ? std::string("(answered)") : result.error().message;
    }
};

TEST_F(RedirectorTest, AnswersTheDirectoryRequestWithAddressPortSessionAndMask) {
    // The first four bytes become SESS, read as one big-endian number and written in decimal. The
    // other sixteen, a0 to ff, become MASK in hexadecimal.
    const std::uint8_t random[20] = {0x12, 0x34, 0x56, 0x78, 0xa0, 1, 2, 3, 4, 5, 6, 7,
                                     8,    9,    10,   11,   12,   13, 14, 0xff};
    entropy.queue(random);
    auto replies = redirector.respond(packet(Tag("@dir"), kDirBody));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    const Packet& reply = replies->front();
    EXPECT_EQ(reply.tag, Tag("@dir"));
    EXPECT_TRUE(reply.code.is_zero());
    auto fields = Fields::parse(reply.body, kLobbyFieldLimits);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->get("ADDR"), "192.0.2.7");
    EXPECT_EQ(fields->get("PORT"), "10901");
    EXPECT_EQ(fields->get("SESS"), std::to_string(0x12345678u));
    EXPECT_EQ(fields->get("MASK"), "a0010203040506070809"
                                   "0a0b0c0d0eff");
    EXPECT_EQ(redirector.state(), Redirector::State::Directed);
}

TEST_F(RedirectorTest, CipherAnnouncementIsOptionalAndOnce) {
    EXPECT_EQ(refusal(packet(Tag("@tic"), kCipherBody)), "(answered)");
    EXPECT_EQ(redirector.state(), Redirector::State::CipherAgreed);
    EXPECT_EQ(refusal(packet(Tag("@tic"), kCipherBody)), "out of order");
    EXPECT_EQ(refusal(packet(Tag("@dir"), kDirBody)), "(answered)");
    EXPECT_EQ(refusal(packet(Tag("@dir"), kDirBody)), "out of order");
    EXPECT_EQ(refusal(packet(Tag("@tic"), kCipherBody)), "out of order");
}

TEST_F(RedirectorTest, Refusals) {
    struct Case {
        Packet request;
        std::string message;
    };
    // The first two bodies miss the cipher text narrowly: one lacks the NUL, the other has a
    // newline before it.
    const Case cases[] = {
        {packet(Tag("@tic"), "RC4+MD5-V2"), "invalid value in field cipher"},
        {packet(Tag("@tic"), std::string("RC4+MD5-V2\n") + '\0'), "invalid value in field cipher"},
        {packet(Tag("@tic"), kCipherBody, Tag("abcd")), "unexpected code abcd"},
        {packet(Tag("@dir"), std::string("VERS=1 SKU=a SLUS=b SDKVERS=c BUILDDATE=d X=1") + '\0'),
         "unknown field X"},
        {packet(Tag("addr"), kDirBody), "unknown command"},
        {packet(Tag("@xyz"), kDirBody), "unknown command"},
    };
    for (const auto& c : cases) {
        Redirector fresh(IpAddress::v4({127, 0, 0, 1}), 10901, entropy.boxed());
        auto result = fresh.respond(c.request);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().tag, c.request.tag);
    }
}

TEST_F(RedirectorTest, EntropyFailureRefusesAndKeepsTheState) {
    // The body is valid, so the refusal comes from the draw, which must happen before the state
    // moves to Directed.
    entropy.fail_next(IoError{IoKind::Other, "no randomness"});
    EXPECT_EQ(refusal(packet(Tag("@dir"), kDirBody)), "no randomness");
    EXPECT_EQ(redirector.state(), Redirector::State::Fresh);
}

}  // namespace

#include "client/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace game_client {
namespace {

using std::chrono::milliseconds;

TEST(ResolveWithin, ADottedQuadIsAnsweredWithoutALookup) {
    std::atomic<int> lookups{0};
    const auto answer = resolve_ipv4_within("192.0.2.7", milliseconds(1), [&](std::string_view) {
        ++lookups;
        return std::expected<IpAddress, std::string>(std::unexpected("looked up"));
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->to_string(), "192.0.2.7");
    EXPECT_EQ(lookups, 0);
}

TEST(ResolveWithin, TheLookupsAnswerOrErrorIsPassedOn) {
    const auto found = resolve_ipv4_within("racing.example", milliseconds(5000), [](std::string_view host) {
        EXPECT_EQ(host, "racing.example");
        return std::expected<IpAddress, std::string>(IpAddress::v4({198, 51, 100, 4}));
    });
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->to_string(), "198.51.100.4");

    const auto failed = resolve_ipv4_within("nowhere.example", milliseconds(5000), [](std::string_view) {
        return std::expected<IpAddress, std::string>(std::unexpected("cannot resolve nowhere.example: unknown"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot resolve nowhere.example: unknown");
}

// A lookup that hangs (a resolver that never answers) does not hold the caller past the time-out.
TEST(ResolveWithin, ALookupThatHangsIsGivenUpAtTheTimeOut) {
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const Ipv4Lookup hanging = [gate = release->get_future().share(), finished](std::string_view) {
        gate.wait_for(std::chrono::seconds(30));
        *finished = true;
        return std::expected<IpAddress, std::string>(IpAddress::v4({192, 0, 2, 1}));
    };
    const auto answer = resolve_ipv4_within("slow.example", milliseconds(50), hanging);
    EXPECT_FALSE(*finished) << "the answer waited for the lookup";
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no answer when looking up slow.example within 1 s");
    release->set_value();  // the lookup's thread ends by itself
}

TEST(ResolveWithin, ALookupThatThrowsIsAnError) {
    const auto answer = resolve_ipv4_within("bad.example", milliseconds(5000), [](std::string_view)
                                                -> std::expected<IpAddress, std::string> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cannot resolve bad.example: boom");
}

}  // namespace
}  // namespace game_client

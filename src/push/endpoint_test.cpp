/*
 * Parses literal URLs and checks the parts, the refusals, the plain-authority test and the
 * detection of user information, with no network access.
 */
#include "push/endpoint.hpp"

#include <gtest/gtest.h>

namespace push {
namespace {

TEST(Endpoint, ReadsSchemeHostAndPort) {
    const auto endpoint = Endpoint::parse("https://web.push.apple.com:8443/a/../b?c#d");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme(), "https");
    EXPECT_EQ(endpoint->host(), "web.push.apple.com");
    EXPECT_EQ(endpoint->port(), 8443);
    EXPECT_FALSE(endpoint->has_user_info());
    EXPECT_FALSE(endpoint->is_plain_authority());
    EXPECT_EQ(endpoint->origin(), "https://web.push.apple.com:8443");
    EXPECT_NE(endpoint->handle(), nullptr);
}

// Covers both gates of parse: empty text, spaces, backslashes and control bytes fail the byte
// check, while a missing scheme, an unsupported scheme or a missing host gets past it and fails in
// libcurl.
TEST(Endpoint, RefusesWhatIsNoUsableUrl) {
    for (std::string_view refused : {"", "fcm.googleapis.com/x", "foo://x/", "https:///", "https://a b/",
                                     "https://fcm.googleapis.com\\@evil.example/", "https://x/\\",
                                     "https://x/\x01"}) {
        EXPECT_FALSE(Endpoint::parse(refused)) << refused;
    }
    // The prefix is 10 bytes, so 1015 more make 1025, one over the limit, and 1014 make exactly
    // 1024.
    EXPECT_FALSE(Endpoint::parse("https://x/" + std::string(1015, 'a')));
    EXPECT_TRUE(Endpoint::parse("https://x/" + std::string(1014, 'a')));
}

TEST(Endpoint, ThePlainAuthorityIsTheHostAloneAsWritten) {
    // Each case parses to the same host, so comparing hosts could not tell them apart; only the
    // comparison with the written text does. "HTTPS" fails because libcurl lowers the scheme.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://fcm.googleapis.com/x", true},
        {"https://fcm.googleapis.com", true},
        {"https://fcm.googleapis.com?x", true},
        {"https://fcm.googleapis.com#x", true},
        {"https://fcm.googleapis.com:443/x", false},
        {"https://@fcm.googleapis.com/x", false},
        {"https://%66cm.googleapis.com/x", false},
        {"https:/fcm.googleapis.com/x", false},
        {"HTTPS://fcm.googleapis.com/x", false},
    };
    for (const auto& [text, plain] : cases) {
        const auto endpoint = Endpoint::parse(text);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_EQ(endpoint->is_plain_authority(), plain) << text;
        EXPECT_EQ(endpoint->host(), "fcm.googleapis.com") << text;
    }
}

TEST(Endpoint, UserInformationEvenEmpty) {
    for (std::string_view text : {"https://@h/", "https://u@h/", "https://u:p@h/", "https://:p@h/"}) {
        const auto endpoint = Endpoint::parse(text);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_TRUE(endpoint->has_user_info()) << text;
    }
}

}  // namespace
}  // namespace push

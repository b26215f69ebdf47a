/*
 * Drives a SecurityLog with a clock the tests move by hand and collects what reaches the sink in a
 * vector. The tests compare that vector with the exact lines expected, so they pin the wording and
 * order of summaries as well as the counting. Separate tests cover the network names, the full
 * table and the number format.
 */
#include "security_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The three kinds differ from one another in just one field or two: kFailed has another what than
// kRefused, and kLobbyRefused another prefix. This shows that both fields belong to the key.
constexpr SecurityKind kRefused{"[web] security: ", "refused log-ins"};
constexpr SecurityKind kFailed{"[web] security: ", "failed log-ins"};
constexpr SecurityKind kLobbyRefused{"security: ", "refused log-ins"};

// Dereferences the parse result unchecked, so the text must be a valid address.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

class SecurityLogTest : public ::testing::Test {
protected:
    FakeClock clock;
    std::vector<std::string> lines;
    // Declared after clock and lines because its initialiser copies the one and its sink writes to
    // the other. The tests advance clock while the log holds the copy, so they rely on both
    // showing the same time.
    SecurityLog log{std::make_shared<FakeClock>(clock), [this](std::string_view line) { lines.emplace_back(line); }};

    // The name serves as the detail as well as part of the line, so another name opens another
    // window.
    void refused(std::string_view from, std::string_view name = "Racer") {
        log.write(kRefused, ip(from), name, fmt::format("[web] security: login refused, throttled: {} from {}\n", name, from));
    }
};

TEST_F(SecurityLogTest, TheFirstLineOfAMinuteIsWrittenAndTheRepeatsSummedUpAfterIt) {
    refused("192.0.2.7");
    // 1233 steps of 40 ms make 49.32 s, so every repeat falls within the first minute. The two
    // addresses alternate but share one /24 and are counted together.
    for (int i = 0; i < 1233; ++i) {
        clock.advance(40ms);
        refused(i % 2 == 0 ? "192.0.2.7" : "192.0.2.200");
    }
    EXPECT_THAT(lines, ElementsAre("[web] security: login refused, throttled: Racer from 192.0.2.7\n"));
    clock.advance(60s);
    log.flush();
    EXPECT_THAT(lines, ElementsAre("[web] security: login refused, throttled: Racer from 192.0.2.7\n",
                                   "[web] security: … and 1,233 more refused log-ins (Racer) from 192.0.2.0/24 in the "
                                   "last minute\n"));
    // A new minute starts with a whole line again; one without repeats says nothing more.
    refused("192.0.2.9", "Third");
    // No repeat came in this window, so the flush closes it without a summary and the third line
    // stays the last.
    clock.advance(61s);
    log.flush();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[web] security: login refused, throttled: Third from 192.0.2.9\n");
    EXPECT_EQ(log.open_windows(), 0u);
}

TEST_F(SecurityLogTest, KindsAndNetworksAreCountedApart) {
    refused("192.0.2.7");
    refused("198.51.100.7");
    log.write(kFailed, ip("192.0.2.7"), "Racer", "[web] security: login failed: Racer from 192.0.2.7\n");
    log.write(kLobbyRefused, ip("192.0.2.7"), "Racer", "security: login refused, throttled: Racer from 192.0.2.7\n");
    // This line and the next repeat open windows, through another address of the same /24, and so
    // add nothing to the four lines.
    refused("192.0.2.8");
    log.write(kFailed, ip("192.0.2.9"), "Racer", "[web] security: login failed: Racer from 192.0.2.9\n");
    EXPECT_EQ(lines.size(), 4u);
    clock.advance(59s);
    log.flush();
    EXPECT_EQ(lines.size(), 4u) << "summaries come only once the minute is over";
    // The next line of any kind writes what is due first.
    clock.advance(1s);
    // Exactly 60 s after the start the four windows close. Two of them had a repeat, which gives
    // two summaries, in the order the windows opened, ahead of the new line.
    refused("203.0.113.1");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()),
                ElementsAre("[web] security: … and 1 more refused log-ins (Racer) from 192.0.2.0/24 in the last minute\n",
                            "[web] security: … and 1 more failed log-ins (Racer) from 192.0.2.0/24 in the last minute\n",
                            "[web] security: login refused, throttled: Racer from 203.0.113.1\n"));
}

// A line that says something new (another account, another error) is written whole; a summary
// without a detail says none.
TEST_F(SecurityLogTest, ALineWithAnotherDetailIsNoRepeat) {
    refused("192.0.2.7", "Racer");
    refused("192.0.2.7", "(no such account)");
    // A repeat of the line before it: the address differs, but the network and detail are the
    // same. The detail brings its own parentheses, hence the doubled ones in the summary.
    refused("192.0.2.8", "(no such account)");
    log.write(kFailed, ip("192.0.2.7"), "", "[web] connection refused\n");
    log.write(kFailed, ip("192.0.2.7"), "", "[web] connection refused\n");
    clock.advance(60s);
    log.flush();
    EXPECT_THAT(lines, ElementsAre("[web] security: login refused, throttled: Racer from 192.0.2.7\n",
                                   "[web] security: login refused, throttled: (no such account) from 192.0.2.7\n",
                                   "[web] connection refused\n",
                                   "[web] security: … and 1 more refused log-ins ((no such account)) from "
                                   "192.0.2.0/24 in the last minute\n",
                                   "[web] security: … and 1 more failed log-ins from 192.0.2.0/24 in the last "
                                   "minute\n"));
}

TEST(SecurityLogNetworks, IPv4By24AndIPv6By64) {
    EXPECT_EQ(SecurityLog::network_of(ip("192.0.2.7")), "192.0.2.0/24");
    EXPECT_EQ(SecurityLog::network_of(ip("10.1.2.255")), "10.1.2.0/24");
    EXPECT_EQ(SecurityLog::network_of(ip("2001:db8:1:2:aaaa:bbbb:cccc:dddd")), "2001:db8:1:2::/64");
    EXPECT_EQ(SecurityLog::network_of(ip("2001:db8::1")), "2001:db8::/64");
    EXPECT_EQ(SecurityLog::network_of(ip("::ffff:192.0.2.7")), "192.0.2.0/24");
}

TEST_F(SecurityLogTest, WhenTheTableIsFullLinesAreWrittenAsTheyAre) {
    for (std::size_t i = 0; i < kMaxSecurityWindows; ++i) {
        // i stays below 65536, so the third group is 0 and the fourth counts from 0 to fff. Each
        // address thus has a /64 of its own and opens a window.
        const std::string from = fmt::format("2001:db8:{:x}:{:x}::1", i / 65536, i % 65536);
        log.write(kRefused, ip(from), "", "line\n");
    }
    EXPECT_EQ(log.open_windows(), kMaxSecurityWindows);
    lines.clear();
    refused("192.0.2.7");
    // With no room for a window the first line left no key behind, so this one is written too
    // instead of being counted.
    refused("192.0.2.7");
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(log.open_windows(), kMaxSecurityWindows);
}

TEST(SecurityLogCounts, ThousandsSeparators) {
    // Covers the lengths around a group's edge: 999 takes no comma, 1000 is the first to take one,
    // and 1234567 takes two.
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {16828, "16,828"}, {1234567, "1,234,567"}};
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(with_thousands(count), text);
    }
}

}  // namespace

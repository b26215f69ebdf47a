#include "metrics.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "serving.hpp"
#include "status.hpp"

namespace {

using namespace std::chrono_literals;

struct Fixture {
    FakeClock clock;
    std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(std::make_shared<FakeClock>(clock));
    std::size_t players = 0;
    std::size_t games = 0;

    Fixture() {
        metrics->set_status(std::make_shared<ServerStatus>([this] { return players; }, [this] { return games; },
                                                           std::make_shared<FakeClock>(clock), "1.2.3"));
    }

    std::string text() const { return metrics->exposition(); }
};

// The sample line of the series (name and labels exactly as exposed), or "" when absent.
std::string sample(const std::string& exposition, const std::string& series) {
    const std::regex line("(^|\n)" + std::regex_replace(series, std::regex(R"([{}().+*?\[\]|\\^$])"), R"(\$&)") +
                          " ([^\n]*)");
    std::smatch found;
    return std::regex_search(exposition, found, line) ? found[2].str() : "";
}

TEST(Metrics, LoginsCountByMethodAndResultAndTheHourCountsAcceptedOnes) {
    Fixture f;
    f.metrics->login(LoginMethod::Password, LoginResult::Accepted);
    f.metrics->login(LoginMethod::Password, LoginResult::Failed);
    f.metrics->login(LoginMethod::Token, LoginResult::Accepted);
    f.metrics->login(LoginMethod::Companion, LoginResult::Throttled);
    const std::string text = f.text();
    EXPECT_EQ(sample(text, R"(valdrome_lobby_logins_total{method="password",result="accepted"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_lobby_logins_total{method="password",result="failed"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_lobby_logins_total{method="token",result="accepted"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_lobby_logins_total{method="companion",result="throttled"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_lobby_logins_total{method="token",result="failed"})"), "0");
    EXPECT_EQ(f.metrics->snapshot().logins_last_hour, 2u);
    EXPECT_EQ(f.metrics->snapshot().logins_total, 2u);
    f.clock.advance(61min);
    EXPECT_EQ(f.metrics->snapshot().logins_last_hour, 0u);
    EXPECT_EQ(f.metrics->snapshot().logins_total, 2u);
}

TEST(Metrics, SignupsCountInTotalAndInTheLastHour) {
    Fixture f;
    f.metrics->signup();
    f.clock.advance(30min);
    f.metrics->signup();
    EXPECT_EQ(sample(f.text(), "valdrome_signups_total"), "2");
    EXPECT_EQ(f.metrics->snapshot().signups_last_hour, 2u);
    f.clock.advance(31min);
    EXPECT_EQ(f.metrics->snapshot().signups_last_hour, 1u);
    EXPECT_EQ(f.metrics->snapshot().signups_total, 2u);
}

TEST(Metrics, RelayBatchesAddUpByReasonAndTheMinuteForgets) {
    Fixture f;
    relay::Tally tally;
    tally.forwarded = 60;
    tally.forwarded_bytes = 6000;
    tally.dropped[static_cast<std::size_t>(DropReason::UnknownTicket)] = 3;
    tally.dropped_bytes[static_cast<std::size_t>(DropReason::UnknownTicket)] = 90;
    tally.dropped[static_cast<std::size_t>(DropReason::RateLimited)] = 1;
    tally.dropped_bytes[static_cast<std::size_t>(DropReason::RateLimited)] = 40;
    f.metrics->relay_batch(tally);
    f.metrics->relay_batch(tally);
    f.metrics->relay_batch(relay::Tally{});
    const std::string text = f.text();
    EXPECT_EQ(sample(text, "valdrome_relay_datagrams_forwarded_total"), "120");
    EXPECT_EQ(sample(text, "valdrome_relay_forwarded_bytes_total"), "12000");
    EXPECT_EQ(sample(text, R"(valdrome_relay_datagrams_dropped_total{reason="unknown_ticket"})"), "6");
    EXPECT_EQ(sample(text, R"(valdrome_relay_dropped_bytes_total{reason="unknown_ticket"})"), "180");
    EXPECT_EQ(sample(text, R"(valdrome_relay_datagrams_dropped_total{reason="rate_limited"})"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_relay_datagrams_dropped_total{reason="malformed"})"), "0");
    auto snapshot = f.metrics->snapshot();
    EXPECT_EQ(snapshot.relay_forwarded_last_minute, 120u);
    EXPECT_EQ(snapshot.relay_dropped_last_minute, 8u);
    f.clock.advance(60s);
    snapshot = f.metrics->snapshot();
    EXPECT_EQ(snapshot.relay_forwarded_last_minute, 0u);
    EXPECT_EQ(snapshot.relay_dropped_last_minute, 0u);
    EXPECT_EQ(snapshot.relay_forwarded_total, 120u);
    EXPECT_EQ(snapshot.relay_dropped_total, 8u);
}

TEST(Metrics, ListenersAreReadWhenAsked) {
    Fixture f;
    ListenerLimits lobby(1024, 16);
    f.metrics->add_listener("lobby", lobby);
    ASSERT_TRUE(lobby.connections->try_acquire());
    lobby.counts->accepted += 5;
    lobby.counts->refused_at_limit += 2;
    lobby.counts->refused_per_address += 1;
    const std::string text = f.text();
    EXPECT_EQ(sample(text, R"(valdrome_connections_open{listener="lobby"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_connections_limit{listener="lobby"})"), "1024");
    EXPECT_EQ(sample(text, R"(valdrome_connections_accepted_total{listener="lobby"})"), "5");
    EXPECT_EQ(sample(text, R"(valdrome_connections_refused_total{listener="lobby",reason="limit"})"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_connections_refused_total{listener="lobby",reason="per_address"})"), "1");
    const auto snapshot = f.metrics->snapshot();
    ASSERT_EQ(snapshot.listeners.size(), 1u);
    EXPECT_EQ(snapshot.listeners[0].name, "lobby");
    EXPECT_EQ(snapshot.listeners[0].open, 1u);
    EXPECT_EQ(snapshot.listeners[0].limit, 1024u);
    EXPECT_EQ(snapshot.listeners[0].accepted, 5u);
}

TEST(Metrics, PlayersGamesAndVersionComeFromTheStatus) {
    Fixture f;
    f.players = 7;
    f.games = 2;
    f.clock.advance(42s);
    const std::string text = f.text();
    EXPECT_EQ(sample(text, "valdrome_players_online"), "7");
    EXPECT_EQ(sample(text, "valdrome_games_open"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_build_info{version="1.2.3"})"), "1");
    const auto snapshot = f.metrics->snapshot();
    EXPECT_EQ(snapshot.players_online, 7u);
    EXPECT_EQ(snapshot.games_open, 2u);
    EXPECT_EQ(snapshot.version, "1.2.3");
    EXPECT_EQ(snapshot.uptime_seconds, 42u);
}

TEST(Metrics, PulledCountersOfOneNameShareOneFamily) {
    Fixture f;
    double address = 3;
    f.metrics->add_pulled_counter("valdrome_throttle_lockouts_total", "Lock-outs.", {{"throttle", "address"}},
                                  [&address] { return address; });
    f.metrics->add_pulled_counter("valdrome_throttle_lockouts_total", "Lock-outs.", {{"throttle", "account"}},
                                  [] { return 1.0; });
    address = 4;
    const std::string text = f.text();
    EXPECT_EQ(sample(text, R"(valdrome_throttle_lockouts_total{throttle="address"})"), "4");
    EXPECT_EQ(sample(text, R"(valdrome_throttle_lockouts_total{throttle="account"})"), "1");
    // One HELP and one TYPE line for the family.
    EXPECT_EQ(text.find("# TYPE valdrome_throttle_lockouts_total counter"),
              text.rfind("# TYPE valdrome_throttle_lockouts_total counter"));
}

TEST(Metrics, WebRequestsPushAndSavesAreCountedUnderTheirLabels) {
    Fixture f;
    f.metrics->web_request("/login", 200);
    f.metrics->web_request("/login", 200);
    f.metrics->web_request("not_found", 404);
    f.metrics->push_delivery(PushResult::Delivered);
    f.metrics->push_delivery(PushResult::Gone);
    f.metrics->push_delivery(PushResult::Failed);
    f.metrics->store_save("accounts", 3ms, true);
    f.metrics->store_save("accounts", 40ms, false);
    f.metrics->gate_wait(0ms);
    const std::string text = f.text();
    EXPECT_EQ(sample(text, R"(valdrome_web_requests_total{route="/login",status="200"})"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_web_requests_total{route="not_found",status="404"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_push_deliveries_total{result="delivered"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_store_save_duration_seconds_count{store="accounts"})"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_store_save_duration_seconds_bucket{store="accounts",le="0.005"})"), "1");
    EXPECT_EQ(sample(text, R"(valdrome_store_save_duration_seconds_bucket{store="accounts",le="0.05"})"), "2");
    EXPECT_EQ(sample(text, R"(valdrome_store_save_failures_total{store="accounts"})"), "1");
    EXPECT_EQ(sample(text, "valdrome_password_gate_wait_seconds_count"), "1");
    const auto snapshot = f.metrics->snapshot();
    EXPECT_EQ(snapshot.push_delivered, 1u);
    EXPECT_EQ(snapshot.push_failed, 2u);
}

TEST(Metrics, ProcessFiguresAreThere) {
    Fixture f;
    const std::string text = f.text();
    for (const char* name : {"process_resident_memory_bytes", "process_threads", "process_open_fds",
                             "process_start_time_seconds"}) {
        const std::string value = sample(text, name);
        ASSERT_FALSE(value.empty()) << name;
        EXPECT_GT(std::stod(value), 0) << name;
    }
    EXPECT_FALSE(sample(text, "process_cpu_seconds_total").empty());
}

}  // namespace

// A server that runs out of file descriptors: the connection waiting at the head of a listener's
// queue cannot be accepted, and every accept fails again at once. The listener must neither spin
// nor flood standard error meanwhile, and must take connections again once descriptors are free.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ctime>

#include <sstream>
#include <thread>

#include "client/lobby_client.hpp"
#include "support/process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const IpAddress kServer = IpAddress::v4({127, 0, 5, 40});

// The CPU time the process has run so far, all threads, as the scheduler counts it. The tick
// counts of /proc/PID/stat sample who runs when the timer fires: a thread that wakes a hundred
// times a second to try one accept would be charged whole ticks on a busy machine, where it
// tends to get the CPU just then, and look as if it spun.
std::chrono::nanoseconds cpu_time(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
        ADD_FAILURE() << "no CPU clock for process " << pid;
        return {};
    }
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::size_t lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DescriptorExhaustion, AListenerOutOfDescriptorsWaitsAndReportsSparingly) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own (a pipe to probe memory when it checks
    // a dynamic type), so with none left it reports faults that are not there.
    GTEST_SKIP() << "not meaningful under the sanitizers, which need free descriptors themselves";
#endif
    TempDir dir;
    ServerProcess server({"serve", "--bind", kServer.to_string()}, dir.path());
    ASSERT_TRUE(server.wait_for_out(":13505\n")) << server.err();
    // Room for a few dozen connections beside what the server holds already.
    rlimit low{48, 48};
    ASSERT_TRUE(::getrlimit(RLIMIT_NOFILE, &low) == 0);
    low.rlim_cur = 48;
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<Socket> clients;
    const auto storm_start = std::chrono::steady_clock::now();
    for (std::uint8_t from = 1; from <= 5; ++from) {
        for (int i = 0; i < 16; ++i) {
            auto client = connect_tcp(SocketAddress{kServer, 21841}, IpAddress::v4({127, 0, 105, from}));
            ASSERT_TRUE(client) << client.error().text;
            clients.push_back(std::move(*client));
        }
    }
    ASSERT_TRUE(server.wait_for_err("[redirector] accept failed: ", 5s)) << server.err().substr(0, 2000);
    const auto before = cpu_time(server.pid());
    const auto measured_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const auto used = cpu_time(server.pid()) - before;
    const std::size_t reported = lines_with(server.err(), "[redirector] accept failed: ");
    // The budgets follow the time that really passed, which a loaded machine stretches.
    const auto now = std::chrono::steady_clock::now();
    const auto whole_seconds = [](auto span) {
        return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(span).count());
    };
    EXPECT_LE(reported, static_cast<std::size_t>(1 + whole_seconds(now - storm_start)))
        << "accept failures are reported at most once a second";
    const auto measured_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - measured_from).count();
    EXPECT_LT(used, std::chrono::milliseconds(measured_ms) / 8)  // an eighth of the time
        << "the listener spins while out of descriptors";

    // Once the clients have gone, the listener takes connections again.
    clients.clear();
    auto client = LobbyClient::connect(SocketAddress{kServer, 21841}, IpAddress::v4({127, 0, 105, 6}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->announce_cipher());
    const auto reply = client->directory();
    ASSERT_TRUE(reply) << client->end_reason() << "\n" << server.err().substr(0, 2000);
    EXPECT_EQ(field_of(*reply, "PORT"), "10901");
}

}  // namespace

// Login flood: starts the built server on a loopback address in a scratch directory, opens 512
// lobby connections, takes each through the handshake, then sends a password "auth" on every
// one of them at once and waits for all the answers. Prints how many logins were answered (and
// accepted), how long the flood took, and the server's peak resident memory (VmHWM) against the
// goal of 300 MB, with their ratio.
//
//   build/login_flood [--server PATH] [--connections N]
//
// The server is the valdrome-server beside this executable unless --server names one (so that
// an older build can be measured the same way). It binds 127.0.7.250; clients connect from
// 127.0.107.1 and up, 15 per address, below the server's limit of 16 per address. The accounts
// are made in the accounts file before the server starts, so the sign-up limit plays no part.
// Run it inside its own network namespace:
//   unshare -n sh -c 'ip link set lo up && build/login_flood'

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts.hpp"
#include "client/lobby_client.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing_support::LobbyClient;

const IpAddress kServerAddress = IpAddress::v4({127, 0, 7, 250});
constexpr std::uint16_t kLobbyPort = 10901;
constexpr int kClientsPerAddress = 15;
constexpr double kPeakGoalMegabytes = 300;
constexpr auto kAnswerWait = std::chrono::milliseconds(120'000);

std::mutex g_cleanup_mutex;
pid_t g_server_pid = -1;

[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "login_flood: {}\n", message);
    std::lock_guard lock(g_cleanup_mutex);
    if (g_server_pid > 0) {
        ::kill(g_server_pid, SIGKILL);
        ::waitpid(g_server_pid, nullptr, 0);
    }
    std::_Exit(1);
}

std::string account_name(int index) { return fmt::format("Flood{:04}", index + 1); }
std::string account_password(int index) { return fmt::format("flood-password-{}", index + 1); }

IpAddress client_address(int index) {
    return IpAddress::v4({127, 0, 107, static_cast<std::uint8_t>(1 + index / kClientsPerAddress)});
}

// Made through the account store itself, on a few threads (the password gate runs four hashes
// at a time at most).
void write_accounts(const std::filesystem::path& file, int count) {
    auto store = MemoryAccounts::open(file);
    if (!store) {
        fail(store.error());
    }
    std::atomic<int> next{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                if (auto made = (*store)->create(*AccountName::parse(account_name(i)), account_password(i)); !made) {
                    fail(made.error().to_string());
                }
            }
        });
    }
}

pid_t start_server(const std::filesystem::path& binary, const std::filesystem::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const std::string program = binary.string();
    const std::string bind = kServerAddress.to_string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("serve"),
                            const_cast<char*>("--bind"), const_cast<char*>(bind.c_str()), nullptr};
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        fail(fmt::format("cannot start {}", program));
    }
    std::lock_guard lock(g_cleanup_mutex);
    g_server_pid = pid;
    return pid;
}

bool wait_for_out(const std::filesystem::path& dir, std::string_view text, std::chrono::seconds timeout) {
    const auto until = SteadyClock::now() + timeout;
    while (SteadyClock::now() < until) {
        if (testing_support::read_file(dir / "stdout.txt").find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The value of one "Key:   N kB" line of /proc/PID/status, in megabytes.
double status_megabytes(pid_t pid, std::string_view key) {
    const std::string status = testing_support::read_file(fmt::format("/proc/{}/status", pid));
    const auto at = status.find(key);
    if (at == std::string::npos) {
        fail(fmt::format("no {} in the server's /proc status", key));
    }
    std::size_t begin = at + key.size();
    while (begin < status.size() && (status[begin] == ' ' || status[begin] == '\t')) {
        ++begin;
    }
    double kilobytes = 0;
    std::from_chars(status.data() + begin, status.data() + status.size(), kilobytes);
    return kilobytes / 1024.0;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct Options {
    std::filesystem::path server;
    int connections = 512;
};

Options parse_options(int argc, char** argv) {
    Options options;
    options.server = std::filesystem::path(argv[0]).parent_path() / "valdrome-server";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--server") {
            options.server = argv[i + 1];
        } else if (option == "--connections") {
            options.connections = std::atoi(argv[i + 1]);
        } else {
            fail(fmt::format("unknown option {}", option));
        }
    }
    // The server starts in the scratch directory: a relative path must not be read from there.
    options.server = std::filesystem::absolute(options.server);
    if (options.connections < 1 || options.connections > 1000) {
        fail("--connections takes 1 to 1000");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    raise_open_file_limit();
    testing_support::TempDir scratch;
    const int count = options.connections;

    fmt::print("login_flood: making {} accounts...\n", count);
    std::fflush(stdout);
    write_accounts(scratch.path() / "accounts.txt", count);
    const pid_t server = start_server(options.server, scratch.path());
    if (!wait_for_out(scratch.path(), ":13505\n", 30s)) {
        fail(fmt::format("the server did not start: {}", testing_support::read_file(scratch.path() / "stderr.txt")));
    }
    const double idle_rss = status_megabytes(server, "VmRSS:");

    std::vector<LobbyClient> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto client = LobbyClient::connect(SocketAddress{kServerAddress, kLobbyPort}, client_address(i));
        if (!client) {
            fail(fmt::format("connection {} failed: {}", i, client.error().text));
        }
        if (!client->handshake()) {
            fail(fmt::format("handshake {} failed: {}", i, client->end_reason()));
        }
        clients.push_back(std::move(*client));
    }
    // Every request is scrambled and framed first, so that the sends follow each other closely.
    std::vector<Fields> requests;
    for (int i = 0; i < count; ++i) {
        const auto& key = clients[static_cast<std::size_t>(i)].session_key();
        requests.push_back(testing_support::password_auth_fields(
            account_name(i), testing_support::pass_value(*key, account_password(i))));
    }
    fmt::print("login_flood: {} connections through the handshake; sending every login at once\n", count);
    std::fflush(stdout);

    const auto began = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
        if (!clients[static_cast<std::size_t>(i)].send(Tag("auth"), requests[static_cast<std::size_t>(i)])) {
            fail(fmt::format("sending login {} failed", i));
        }
    }
    int answered = 0;
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        const auto reply = clients[static_cast<std::size_t>(i)].receive(Tag("auth"), kAnswerWait);
        if (reply) {
            ++answered;
            accepted += reply->code.is_zero() ? 1 : 0;
        }
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
    const double peak = status_megabytes(server, "VmHWM:");

    fmt::print("logins sent {} answered {} accepted {} in {:.2f} s\n", count, answered, accepted, seconds);
    fmt::print("server resident memory: {:.1f} MB idle before the flood, peak {:.1f} MB\n", idle_rss, peak);
    fmt::print("peak / goal {:.0f} MB = {:.2f} (goal <= 1.00)\n", kPeakGoalMegabytes, peak / kPeakGoalMegabytes);
    const bool met = answered == count && accepted == count && peak < kPeakGoalMegabytes;
    fmt::print("{}\n", met ? "goal met: every login answered, peak under 300 MB" : "GOAL MISSED");

    clients.clear();
    {
        std::lock_guard lock(g_cleanup_mutex);
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        g_server_pid = -1;
    }
    return met ? 0 : 1;
}

// Load tool for the lobby: starts the built server on a loopback address in a scratch directory
// and prints, in one run:
//   - one password "auth" round trip against one Argon2id hash at the server's cost
//     (m=19456 KiB, t=2, p=1, 32-byte output), and their ratio (goal <= 1.2);
//   - with 1,000 clients logged in, persona picked and idle for 30 s, the server's CPU time over
//     those 30 s as a share of one core (goal < 5%) and its resident memory (goal < 200 MB);
//   - the delay from a client's "fupr" to the "+fup" at a friend, p50 and p99 over 1,000
//     samples (goal p99 < 150 ms).
//
//   build/lobby_load [--tls] [--server PATH] [--clients N] [--idle SECONDS] [--samples N]
//                    [--metrics-scrape-ms N]
//
// With --metrics-scrape-ms the server runs with --metrics on 127.0.6.250:9109 and this tool
// scrapes GET /metrics every N ms from the start of the idle period to the end, as a Prometheus
// would; the idle figure then includes the counting and the expositions.
//   build/lobby_load --admin-status N [--tls] [--clients N]
//
// With --admin-status the tool times N `admin status` requests instead (and runs nothing else):
// the round trip of one request line and its answer over the control socket, through the same
// control_call that `valdrome-server admin` uses (the command's own start-up not counted). N with
// no client connected first (the reference), then N while the clients are logged in and idle,
// answering keepalives; median, p99 and max of each, and the ratio of the medians (goal: every
// answer with the clients connected < 50 ms).
//
// The clients are the project's game client (client/). With --tls the server runs with a
// certificate made here by `openssl req` for its address, and every client (the timed logins
// too) goes through the TLS tunnel on port 21841, checking that certificate, with the lobby's
// tunnel header; the resident-memory goal is then < 300 MB.
//
// The server is the valdrome-server beside this executable unless --server names one. It binds
// 127.0.6.250; clients connect from 127.0.106.1 and up, 15 per address, below the server's limit
// of 16 open connections per address. The accounts are written straight into the accounts file
// (hashed here in parallel), so the sign-up limit plays no part. The open-files limit is raised
// to its hard limit before the server starts, so the server inherits it. About two minutes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/lobby_client.hpp"
#include "client/tls_transport.hpp"
#include "control_socket.hpp"
#include "net.hpp"
#include "private_file.hpp"
#include "random.hpp"
#include "metrics_scraper.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using game_client::LobbyClient;

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSaltBytes = 16;

const IpAddress kServerAddress = IpAddress::v4({127, 0, 6, 250});
constexpr std::uint16_t kLobbyPort = 10901;
constexpr std::uint16_t kTunnelPort = 21841;
constexpr int kClientsPerAddress = 15;
constexpr int kLoginThreads = 48;
constexpr int kFriendPairs = 10;
constexpr auto kReplyWait = 20s;

struct Options {
    bool tls = false;
    std::filesystem::path server;
    int clients = 1000;
    int idle_seconds = 30;
    int samples = 1000;
    int auth_samples = 20;
    int admin_status = 0;  // requests to time; 0: the lobby's own figures instead
    int scrape_ms = 0;  // 0: no --metrics
};

// What a failure must not leave behind: the server and its scratch directory.
std::mutex g_cleanup_mutex;
pid_t g_server_pid = -1;
std::filesystem::path g_scratch;

void clean_up() {
    std::lock_guard lock(g_cleanup_mutex);
    if (g_server_pid > 0) {
        ::kill(g_server_pid, SIGKILL);
        int status = 0;
        ::waitpid(g_server_pid, &status, 0);
        g_server_pid = -1;
    }
    if (!g_scratch.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(g_scratch, ignored);
        g_scratch.clear();
    }
}

// Callable from any thread: cleans up and ends the process.
[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "lobby_load: {}\n", message);
    clean_up();
    std::_Exit(1);
}

double milliseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

std::string account_name(int index) { return fmt::format("Load{:04}", index + 1); }
std::string account_password(int index) { return fmt::format("load-password-{}", index + 1); }

IpAddress client_address(int index) {
    const int slot = 1 + index / kClientsPerAddress;
    return IpAddress::v4({127, 0, 106, static_cast<std::uint8_t>(slot)});
}

// ---------------------------------------------------------------------------------------------
// Scratch directory, accounts and the server process

std::filesystem::path make_scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lobby-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("cannot create a scratch directory");
    }
    std::lock_guard lock(g_cleanup_mutex);
    g_scratch = pattern;
    return g_scratch;
}

std::string encoded_hash(std::string_view password, Entropy& entropy) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (!entropy.fill(salt)) {
        fail("cannot draw a salt");
    }
    std::string encoded(argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
    const int status = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                             salt.size(), kHashBytes, encoded.data(), encoded.size());
    if (status != ARGON2_OK) {
        fail(fmt::format("argon2id: {}", argon2_error_message(status)));
    }
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// The accounts file in the server's format (NAME USERID HASH), hashed on every core.
double write_accounts(const std::filesystem::path& file, int count) {
    const auto started = SteadyClock::now();
    std::vector<std::string> lines(static_cast<std::size_t>(count));
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            OsEntropy entropy;
            for (int i = t; i < count; i += threads) {
                lines[static_cast<std::size_t>(i)] = fmt::format("{} {} {}\n", account_name(i), i + 1,
                                                                 encoded_hash(account_password(i), entropy));
            }
        });
    }
    workers.clear();
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    if (auto wrote = write_private(file, text); !wrote) {
        fail(fmt::format("{}: {}", file.string(), wrote.error().text));
    }
    return std::chrono::duration<double>(SteadyClock::now() - started).count();
}

// Pairs of friends among the first clients: user IDs 1 and 2, 3 and 4, ...
void write_friends(const std::filesystem::path& file, int pairs) {
    std::string text;
    for (int p = 0; p < pairs; ++p) {
        text += fmt::format("friend {} {}\n", 2 * p + 1, 2 * p + 2);
    }
    if (auto wrote = write_private(file, text); !wrote) {
        fail(fmt::format("{}: {}", file.string(), wrote.error().text));
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The server runs until clean_up() kills it.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& dir, bool tls,
                  const std::string& metrics = "")
        : dir_(dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        const std::string program = binary.string();
        const std::string bind = kServerAddress.to_string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("serve"),
                                const_cast<char*>("--bind"), const_cast<char*>(bind.c_str())};
        if (tls) {
            for (const char* arg : {"--tls-cert", "chain.pem", "--tls-key", "key.pem"}) {
                argv.push_back(const_cast<char*>(arg));
            }
        }
        if (!metrics.empty()) {
            argv.push_back(const_cast<char*>("--metrics"));
            argv.push_back(const_cast<char*>(metrics.c_str()));
        }
        argv.push_back(nullptr);
        const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            fail(fmt::format("cannot start {}", program));
        }
        std::lock_guard lock(g_cleanup_mutex);
        g_server_pid = pid_;
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_text(dir_ / "stdout.txt"); }
    std::string err() const { return read_text(dir_ / "stderr.txt"); }

    bool wait_for_out(std::string_view text, std::chrono::seconds timeout) const {
        const auto until = SteadyClock::now() + timeout;
        while (SteadyClock::now() < until) {
            if (out().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        fail("cannot read the server's /proc stat");
    }
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    // After the command come the state (field 3) and so on: utime is field 14, stime 15.
    if (values.size() < 13) {
        fail("short /proc stat");
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

// One "Key:   value" line of /proc/PID/status or /proc/PID/limits.
std::string proc_line(pid_t pid, std::string_view file, std::string_view key) {
    std::istringstream lines(read_text(fmt::format("/proc/{}/{}", pid, file)));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return "";
}

double resident_megabytes(pid_t pid) {
    return std::stod(proc_line(pid, "status", "VmRSS:")) / 1024.0;  // the value is in kB
}

// ---------------------------------------------------------------------------------------------
// The clients: the project's game client, in the clear or through the tunnel

// The clients' TLS settings in --tls mode, made once for all of them: the certificate made for
// this run is the one trusted, for the server's address.
std::optional<game_client::TlsConnector> g_tunnel;

// A client connected from `from`, answering keepalives as an idle game does.
std::optional<LobbyClient> connect_client(const IpAddress& from) {
    std::optional<LobbyClient> client;
    if (!g_tunnel) {
        auto plain = LobbyClient::connect(SocketAddress{kServerAddress, kLobbyPort}, from);
        if (!plain) {
            return std::nullopt;
        }
        client.emplace(std::move(*plain));
    } else {
        auto socket = connect_tcp(SocketAddress{kServerAddress, kTunnelPort}, from);
        if (!socket) {
            return std::nullopt;
        }
        auto tunnel = g_tunnel->open_tunnel(std::move(*socket), kLobbyPort);
        if (!tunnel) {
            return std::nullopt;
        }
        client.emplace(LobbyClient::over(std::move(*tunnel)));
    }
    client->set_reply_wait(kReplyWait);
    client->answer_keepalives(true);
    return client;
}

Fields auth_fields(const LobbyClient& client, int index) {
    return game_client::password_auth_fields(account_name(index),
                                             game_client::pass_value(*client.session_key(), account_password(index)));
}

// Handshake, password login, persona pick and the "+who" that follows it.
bool enter_lobby(LobbyClient& client, int index) {
    if (!client.handshake()) {
        return false;
    }
    const auto auth = client.request(Tag("auth"), auth_fields(client, index));
    if (!auth || !auth->code.is_zero()) {
        return false;
    }
    const auto pers = client.pick_persona(account_name(index));
    return pers && pers->code.is_zero() && client.receive(Tag("+who"), kReplyWait).has_value();
}

// ---------------------------------------------------------------------------------------------
// The phases

struct AuthFigures {
    double auth_ms;
    double hash_ms;
};

// Interleaved, so that both see the same machine: one hash here, one login at the server.
AuthFigures time_password_logins(int samples) {
    std::vector<double> auths;
    std::vector<double> hashes;
    const std::string password = account_password(0);
    std::array<std::uint8_t, kSaltBytes> salt{};
    std::array<std::uint8_t, kHashBytes> out{};
    for (int i = 0; i < samples; ++i) {
        const auto hash_start = SteadyClock::now();
        const int status = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                             salt.size(), out.data(), out.size());
        hashes.push_back(milliseconds(SteadyClock::now() - hash_start));
        if (status != ARGON2_OK) {
            fail(fmt::format("argon2id: {}", argon2_error_message(status)));
        }
        auto client = connect_client(IpAddress::v4({127, 0, 106, 250}));
        if (!client || !client->handshake()) {
            fail("the timed login's handshake failed");
        }
        const Fields fields = auth_fields(*client, 0);
        const auto auth_start = SteadyClock::now();
        const auto reply = client->request(Tag("auth"), fields);
        auths.push_back(milliseconds(SteadyClock::now() - auth_start));
        if (!reply || !reply->code.is_zero()) {
            fail("a timed login was refused");
        }
    }
    return {percentile(auths, 0.5), percentile(hashes, 0.5)};
}

std::vector<LobbyClient> log_in_everyone(int count) {
    std::vector<std::optional<LobbyClient>> clients(static_cast<std::size_t>(count));
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kLoginThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = t; i < count; i += kLoginThreads) {
                    auto client = connect_client(client_address(i));
                    if (!client || !enter_lobby(*client, i)) {
                        ++failures;
                        continue;
                    }
                    clients[static_cast<std::size_t>(i)] = std::move(client);
                    // On a busy machine logging everyone in takes longer than the server's idle
                    // time-out: this thread's clients answer their keepalives meanwhile.
                    for (int j = t; j <= i; j += kLoginThreads) {
                        if (auto& done = clients[static_cast<std::size_t>(j)]) {
                            while (done->receive(0ms)) {
                            }
                        }
                    }
                }
            });
        }
    }
    if (failures > 0) {
        fail(fmt::format("{} of {} clients could not log in and pick their persona", failures.load(), count));
    }
    std::vector<LobbyClient> ready;
    for (auto& client : clients) {
        ready.push_back(std::move(*client));
    }
    return ready;
}

// Answers keepalives of clients [first, end) until stopped, as idle game clients do.
void keep_alive(std::vector<LobbyClient>& clients, std::size_t first, const std::stop_token& stop) {
    const std::span idle = std::span(clients).subspan(first);
    while (!stop.stop_requested()) {
        for (const std::size_t k : game_client::wait_for_any(idle, 100ms)) {
            LobbyClient& client = idle[k];
            while (client.receive(0ms)) {
                // Nothing but keepalives is expected; whatever else comes is passed over.
            }
            if (client.closed()) {
                fail(fmt::format("the server closed idle client {}: {}", first + k, client.end_reason()));
            }
        }
    }
}

// One friend pair: the first sets a new presence, the second waits for the "+fup".
std::vector<double> presence_delays(LobbyClient& sender, LobbyClient& friend_client, int sender_index, int samples,
                                    unsigned seed) {
    std::vector<double> delays;
    std::mt19937 random(seed);
    // Sends fall at random points of the friend's 0.1-second read wait.
    std::uniform_int_distribution<int> gap_ms(0, 100);
    const std::string name = account_name(sender_index);
    for (int k = 0; k < samples; ++k) {
        const int presence = 1 + k % 2;  // always a change, so always announced
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const auto sent = SteadyClock::now();
        if (!sender.send(Tag("fupr"), Fields().with("PRES", std::uint64_t(presence)))) {
            fail("a fupr could not be sent");
        }
        const std::string expected = fmt::format("{},{}", name, presence);
        for (;;) {
            const auto push = friend_client.receive(Tag("+fup"), kReplyWait);
            if (!push) {
                fail("a +fup did not arrive");
            }
            if (game_client::field_of(*push, "PRES") == expected) {
                break;
            }
        }
        delays.push_back(milliseconds(SteadyClock::now() - sent));
        if (!sender.receive(Tag("fupr"), kReplyWait)) {
            fail("a fupr was not answered");
        }
    }
    return delays;
}

Options parse_options(int argc, char** argv) {
    Options options;
    std::error_code ignored;
    options.server = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "valdrome-server";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            options.tls = true;
            continue;
        }
        if (i + 1 >= argc) {
            fail(fmt::format("{} needs a value; usage: lobby_load [--tls] [--server PATH] [--clients N] [--idle SECONDS] "
                             "[--samples N] [--admin-status N]",
                             arg));
        }
        const std::string value = argv[++i];
        if (arg == "--server") {
            options.server = value;
        } else if (arg == "--clients") {
            options.clients = std::stoi(value);
        } else if (arg == "--idle") {
            options.idle_seconds = std::stoi(value);
        } else if (arg == "--samples") {
            options.samples = std::stoi(value);
        } else if (arg == "--admin-status") {
            options.admin_status = std::stoi(value);
        } else if (arg == "--metrics-scrape-ms") {
            options.scrape_ms = std::stoi(value);
        } else {
            fail(fmt::format("unknown option {}", arg));
        }
    }
    if (options.clients < 2 * kFriendPairs || options.clients > 15 * 250) {
        fail(fmt::format("--clients must be {} to {}", 2 * kFriendPairs, 15 * 250));
    }
    return options;
}

struct StatusFigures {
    double median_ms;
    double p99_ms;
    double max_ms;
    std::uint64_t players_online;
};

// `admin status` over the control socket, one request after another: each round trip from
// sending the line to the whole answer, which must be a status.
StatusFigures time_admin_status(const std::filesystem::path& socket, int samples) {
    std::vector<double> times;
    std::uint64_t online = 0;
    for (int i = 0; i < samples; ++i) {
        const auto start = SteadyClock::now();
        const auto answer = control_call(socket, R"({"command":"status"})");
        times.push_back(milliseconds(SteadyClock::now() - start));
        if (!answer) {
            fail(fmt::format("admin status: {}", answer.error()));
        }
        const auto status = nlohmann::json::parse(*answer, nullptr, false);
        if (!status.is_object() || status.value("ok", false) != true) {
            fail(fmt::format("admin status answered {}", *answer));
        }
        online = status.value("players_online", std::uint64_t{0});
    }
    return {percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0), online};
}

// The soft limit raised to the hard one; the server started afterwards inherits it.
rlim_t raise_open_files() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::filesystem::exists(options.server)) {
        fail(fmt::format("no server at {} (give --server PATH)", options.server.string()));
    }
    const rlim_t open_files = raise_open_files();
    if (open_files < static_cast<rlim_t>(options.clients) + 200) {
        fail(fmt::format("the open-files limit {} is too low for {} clients", open_files, options.clients));
    }
    const int accounts = options.clients;
    const std::filesystem::path scratch = make_scratch_dir();
    const double hashing = write_accounts(scratch / "accounts.txt", accounts);
    write_friends(scratch / "friends.txt", kFriendPairs);
    fmt::print("accounts: {} Argon2id hashes (m={} KiB, t={}, p={}, {}-byte output) written in {:.1f} s\n", accounts,
               kMemoryKib, kPasses, kLanes, kHashBytes, hashing);

    if (options.tls) {
        const std::string command = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
            "-addext subjectAltName=IP:{} -keyout '{}' -out '{}' >/dev/null 2>&1 </dev/null",
            kServerAddress, (scratch / "key.pem").string(), (scratch / "chain.pem").string());
        if (std::system(command.c_str()) != 0) {
            fail("openssl req could not make the certificate");
        }
        auto connector = game_client::TlsConnector::make(
            game_client::TlsOptions{kServerAddress.to_string(), scratch / "chain.pem", kReplyWait});
        if (!connector) {
            fail(connector.error().text);
        }
        g_tunnel = std::move(*connector);
    }
    const SocketAddress metrics_at{kServerAddress, 9109};
    ServerProcess server(options.server, scratch, options.tls, options.scrape_ms > 0 ? metrics_at.to_string() : "");
    const std::string listening =
        options.tls ? fmt::format("TLS tunnel listening tcp/{}:{} (redirector, lobby, qos http)\n", kServerAddress,
                                  kTunnelPort)
                    : fmt::format("lobby listening tcp/{}:{}\n", kServerAddress, kLobbyPort);
    if (!server.wait_for_out(listening, 30s)) {
        fail(fmt::format("the server did not start its lobby:\n{}{}", server.out(), server.err()));
    }
    std::istringstream limits(proc_line(server.pid(), "limits", "Max open files"));
    std::string soft_limit;
    limits >> soft_limit;
    fmt::print("server: {} (pid {}) on {}, open-files limit {} (raised by this tool before the start); clients {}\n",
               options.server.string(), server.pid(), kServerAddress, soft_limit,
               options.tls ? "through the TLS tunnel" : "in the clear");
    std::fflush(stdout);

    if (options.admin_status > 0) {
        const std::filesystem::path socket = scratch / "control.sock";
        const StatusFigures alone = time_admin_status(socket, options.admin_status);
        fmt::print("admin status over the control socket with no client (reference): median {:.2f} ms, p99 {:.2f} ms, "
                   "max {:.2f} ms over {}\n",
                   alone.median_ms, alone.p99_ms, alone.max_ms, options.admin_status);
        std::fflush(stdout);
        const auto login_start = SteadyClock::now();
        std::vector<LobbyClient> clients = log_in_everyone(options.clients);
        fmt::print("{} clients logged in with their persona picked in {:.1f} s, from {} source addresses\n",
                   clients.size(), std::chrono::duration<double>(SteadyClock::now() - login_start).count(),
                   (options.clients + kClientsPerAddress - 1) / kClientsPerAddress);
        std::fflush(stdout);
        StatusFigures loaded{};
        {
            std::jthread idle([&](std::stop_token stop) { keep_alive(clients, 0, stop); });
            loaded = time_admin_status(socket, options.admin_status);
        }
        if (loaded.players_online != clients.size()) {
            fail(fmt::format("admin status counted {} players online, not {}", loaded.players_online, clients.size()));
        }
        fmt::print("admin status over the control socket with {} idle clients{} ({} players online): median {:.2f} ms, "
                   "p99 {:.2f} ms, max {:.2f} ms over {}; median {:.2f}x the reference; goal < 50 ms: {}\n",
                   clients.size(), options.tls ? " through the tunnel" : "", loaded.players_online, loaded.median_ms,
                   loaded.p99_ms, loaded.max_ms, options.admin_status, loaded.median_ms / alone.median_ms,
                   loaded.max_ms < 50.0 ? "met" : "not met");
        const std::string errors = server.err();
        if (!errors.empty()) {
            fmt::print("server standard error:\n{}", errors);
        }
        clean_up();
        return 0;
    }

    const AuthFigures auth = time_password_logins(options.auth_samples);
    fmt::print("password auth round trip: median {:.1f} ms over {}; one Argon2id hash: median {:.1f} ms; "
               "ratio {:.2f} (goal <= 1.2)\n",
               auth.auth_ms, options.auth_samples, auth.hash_ms, auth.auth_ms / auth.hash_ms);
    std::fflush(stdout);

    const auto login_start = SteadyClock::now();
    std::vector<LobbyClient> clients = log_in_everyone(options.clients);
    fmt::print("{} clients logged in with their persona picked in {:.1f} s, from {} source addresses\n",
               clients.size(), std::chrono::duration<double>(SteadyClock::now() - login_start).count(),
               (options.clients + kClientsPerAddress - 1) / kClientsPerAddress);
    std::fflush(stdout);

    // Idle: only keepalives and their answers.
    {
        std::jthread idle([&](std::stop_token stop) { keep_alive(clients, 0, stop); });
        std::optional<MetricsScraper> scraper;
        if (options.scrape_ms > 0) {
            scraper.emplace(metrics_at, std::chrono::milliseconds(options.scrape_ms));
        }
        const double cpu_before = cpu_seconds(server.pid());
        const auto idle_start = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
        const double cpu_after = cpu_seconds(server.pid());
        const double wall = std::chrono::duration<double>(SteadyClock::now() - idle_start).count();
        const double rss = resident_megabytes(server.pid());
        const std::string threads = proc_line(server.pid(), "status", "Threads:");
        fmt::print("idle {:.1f} s with {} clients{}: server CPU {:.2f} s = {:.2f}% of one core (goal < 5%); "
                   "VmRSS {:.1f} MB (goal < {} MB); threads {}\n",
                   wall, clients.size(), options.tls ? " through the tunnel" : "", cpu_after - cpu_before,
                   100.0 * (cpu_after - cpu_before) / wall, rss, options.tls ? 300 : 200,
                   threads.substr(threads.find_first_not_of(" \t")));
        if (scraper) {
            fmt::print("metrics on: GET /metrics every {} ms while idle, {} scrapes answered, {} failed\n",
                       options.scrape_ms, scraper->scrapes(), scraper->failures());
        } else {
            fmt::print("metrics off (no --metrics)\n");
        }
        std::fflush(stdout);
    }

    // Presence delays: friend pairs among the first clients, the rest idle as before.
    std::vector<double> delays;
    {
        std::jthread idle([&](std::stop_token stop) { keep_alive(clients, 2 * kFriendPairs, stop); });
        std::vector<std::vector<double>> per_pair(kFriendPairs);
        {
            std::vector<std::jthread> pairs;
            for (int p = 0; p < kFriendPairs; ++p) {
                const int samples = options.samples / kFriendPairs + (p < options.samples % kFriendPairs ? 1 : 0);
                pairs.emplace_back([&, p, samples] {
                    per_pair[static_cast<std::size_t>(p)] =
                        presence_delays(clients[static_cast<std::size_t>(2 * p)],
                                        clients[static_cast<std::size_t>(2 * p + 1)], 2 * p, samples,
                                        static_cast<unsigned>(p + 1));
                });
            }
        }
        for (const auto& pair : per_pair) {
            delays.insert(delays.end(), pair.begin(), pair.end());
        }
    }
    fmt::print("fupr to +fup at a friend over {} samples ({} pairs): p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms "
               "(goal p99 < 150 ms)\n",
               delays.size(), kFriendPairs, percentile(delays, 0.5), percentile(delays, 0.99),
               percentile(delays, 1.0));
    const std::string errors = server.err();
    if (!errors.empty()) {
        fmt::print("server standard error:\n{}", errors);
    }
    clean_up();
    return 0;
}

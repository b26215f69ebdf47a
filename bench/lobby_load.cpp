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
//
// With --tls the server runs with a certificate made here by `openssl req`, and every client
// (the timed logins too) goes through the TLS tunnel on port 21841 with the lobby's tunnel
// header; the resident-memory goal is then < 300 MB.
//
// The server is the valdrome-server beside this executable unless --server names one. It binds
// 127.0.6.250; clients connect from 127.0.106.1 and up, 15 per address, below the server's limit
// of 16 open connections per address. The accounts are written straight into the accounts file
// (hashed here in parallel), so the sign-up limit plays no part. The open-files limit is raised
// to its hard limit before the server starts, so the server inherits it. About two minutes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

#include "client/password_scrambler.hpp"
#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "net.hpp"
#include "private_file.hpp"
#include "random.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
    const auto started = Clock::now();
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
    return std::chrono::duration<double>(Clock::now() - started).count();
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
    ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& dir, bool tls) : dir_(dir) {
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
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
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
// A minimal game client

// The clients' TLS context in --tls mode (null otherwise): it verifies nothing, the server is ours.
SSL_CTX* g_tls_context = nullptr;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Waits until the socket can be read or written, for a TLS call that asked to be retried.
bool wait_for_socket(int fd, int ssl_error) {
    pollfd ready{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kReplyWait).count())) > 0;
}

class Client {
public:
    static std::optional<Client> connect(const IpAddress& from) {
        const std::uint16_t port = g_tls_context != nullptr ? kTunnelPort : kLobbyPort;
        auto socket = connect_tcp(SocketAddress{kServerAddress, port}, from);
        if (!socket) {
            return std::nullopt;
        }
        auto local = socket->local_address();
        if (!local) {
            return std::nullopt;
        }
        Client client(std::move(*socket), *local);
        if (g_tls_context != nullptr && !client.start_tls()) {
            return std::nullopt;
        }
        return client;
    }

    bool send(Tag tag, const Fields& fields) {
        auto wire = encode(Packet{tag, kZeroCode, fields.encode()});
        return wire && send_bytes(*wire);
    }

    bool send_bytes(std::span<const std::uint8_t> bytes) {
        if (tls_) {
            while (!bytes.empty()) {
                std::size_t written = 0;
                if (SSL_write_ex(tls_.get(), bytes.data(), bytes.size(), &written) == 1) {
                    bytes = bytes.subspan(written);
                    continue;
                }
                const int error = SSL_get_error(tls_.get(), 0);
                if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) ||
                    !wait_for_socket(socket_.fd(), error)) {
                    return false;
                }
            }
            return true;
        }
        while (!bytes.empty()) {
            const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads what has arrived without waiting; the packets completed, keepalives answered.
    // False once the connection has ended.
    bool pump(std::vector<Packet>& packets) {
        for (;;) {
            std::array<std::uint8_t, 4096> buffer{};
            const std::size_t want = std::min(buffer.size(), decoder_.bytes_wanted());
            const ssize_t got = receive_now(buffer.data(), want);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (got <= 0) {
                return false;
            }
            decoder_.append(std::span(buffer.data(), static_cast<std::size_t>(got)));
            auto result = decoder_.next_packet();
            if (std::holds_alternative<FrameError>(result)) {
                return false;
            }
            if (auto* packet = std::get_if<Packet>(&result)) {
                if (packet->tag == Tag("~png")) {
                    if (!send(Tag("~png"), Fields())) {
                        return false;
                    }
                    continue;
                }
                packets.push_back(std::move(*packet));
            }
        }
    }

    // The next packet with the tag, or nothing after the time-out or the end of the connection.
    std::optional<Packet> receive(Tag tag, Clock::duration timeout = kReplyWait) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            while (!pending_.empty()) {
                Packet packet = std::move(pending_.front());
                pending_.erase(pending_.begin());
                if (packet.tag == tag) {
                    return packet;
                }
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return std::nullopt;
            }
            pollfd ready{socket_.fd(), POLLIN, 0};
            if (!holds_decrypted() && ::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (!pump(pending_)) {
                return std::nullopt;
            }
        }
    }

    std::optional<Packet> request(Tag tag, const Fields& fields) {
        if (!send(tag, fields)) {
            return std::nullopt;
        }
        return receive(tag);
    }

    bool handshake() {
        if (!send(Tag("addr"), Fields().with("ADDR", local_.ip.to_string()).with("PORT", std::uint64_t{local_.port}))) {
            return false;
        }
        const auto skey = request(Tag("skey"), Fields().with("SKEY", "$5ac3a9f0d7e21b4c6f8091a2b3c4d5e6"));
        if (!skey) {
            return false;
        }
        const auto fields = Fields::parse(skey->body, FieldLimits{1024, 64, 1 << 16});
        const auto value = fields ? fields->get("SKEY") : std::nullopt;
        if (!value || value->size() != 33) {
            return false;
        }
        for (std::size_t i = 0; i < key_.size(); ++i) {
            key_[i] = static_cast<std::uint8_t>(std::stoi(std::string(value->substr(1 + 2 * i, 2)), nullptr, 16));
        }
        return request(Tag("news"), Fields().with("NAME", "client.cfg")).has_value();
    }

    Fields auth_fields(int index) const {
        return Fields()
            .with("VERS", "VALDROME/PS2 1.00")
            .with("SKU", "PS2")
            .with("NAME", account_name(index))
            .with("PASS", testing_support::percent_escape(
                              testing_support::scramble_password(key_, account_password(index))));
    }

    bool log_in(int index) {
        const auto reply = request(Tag("auth"), auth_fields(index));
        return reply && reply->code.is_zero();
    }

    bool pick_persona(int index) {
        const auto reply = request(Tag("pers"), Fields().with("PERS", account_name(index)));
        return reply && reply->code.is_zero() && receive(Tag("+who")).has_value();
    }

    int fd() const { return socket_.fd(); }
    std::vector<Packet>& pending() { return pending_; }
    // Bytes already decrypted inside TLS, which no poll on the socket would announce.
    bool holds_decrypted() const { return tls_ && SSL_pending(tls_.get()) > 0; }

private:
    Client(Socket socket, SocketAddress local) : socket_(std::move(socket)), local_(local), decoder_(1 << 20) {}

    // The handshake on the blocking socket, then the tunnel header; afterwards the socket does
    // not block, as the clear client's reads do not.
    bool start_tls() {
        tls_.reset(SSL_new(g_tls_context));
        if (!tls_ || SSL_set_fd(tls_.get(), socket_.fd()) != 1 || SSL_connect(tls_.get()) != 1) {
            ERR_clear_error();
            return false;
        }
        const int flags = ::fcntl(socket_.fd(), F_GETFL);
        ::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
        const std::uint8_t header[] = {'V', 'T', 'N', '1', kLobbyPort >> 8, kLobbyPort & 0xFF};
        return send_bytes(header);
    }

    // What has arrived, without waiting: the byte count, 0 at the end, or -1 with errno set
    // (EAGAIN when nothing is there yet).
    ssize_t receive_now(std::uint8_t* data, std::size_t size) {
        if (!tls_) {
            return ::recv(socket_.fd(), data, size, MSG_DONTWAIT);
        }
        std::size_t got = 0;
        if (SSL_read_ex(tls_.get(), data, size, &got) == 1) {
            return static_cast<ssize_t>(got);
        }
        const int error = SSL_get_error(tls_.get(), 0);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        return 0;
    }

    Socket socket_;
    std::unique_ptr<SSL, SslFree> tls_;
    SocketAddress local_;
    FrameDecoder decoder_;
    std::vector<Packet> pending_;
    std::array<std::uint8_t, 16> key_{};
};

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
        const auto hash_start = Clock::now();
        const int status = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                             salt.size(), out.data(), out.size());
        hashes.push_back(milliseconds(Clock::now() - hash_start));
        if (status != ARGON2_OK) {
            fail(fmt::format("argon2id: {}", argon2_error_message(status)));
        }
        auto client = Client::connect(IpAddress::v4({127, 0, 106, 250}));
        if (!client || !client->handshake()) {
            fail("the timed login's handshake failed");
        }
        const Fields fields = client->auth_fields(0);
        const auto auth_start = Clock::now();
        const auto reply = client->request(Tag("auth"), fields);
        auths.push_back(milliseconds(Clock::now() - auth_start));
        if (!reply || !reply->code.is_zero()) {
            fail("a timed login was refused");
        }
    }
    return {percentile(auths, 0.5), percentile(hashes, 0.5)};
}

std::vector<Client> log_in_everyone(int count) {
    std::vector<std::optional<Client>> clients(static_cast<std::size_t>(count));
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kLoginThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = t; i < count; i += kLoginThreads) {
                    auto client = Client::connect(client_address(i));
                    if (!client || !client->handshake() || !client->log_in(i) || !client->pick_persona(i)) {
                        ++failures;
                        continue;
                    }
                    clients[static_cast<std::size_t>(i)] = std::move(client);
                }
            });
        }
    }
    if (failures > 0) {
        fail(fmt::format("{} of {} clients could not log in and pick their persona", failures.load(), count));
    }
    std::vector<Client> ready;
    for (auto& client : clients) {
        ready.push_back(std::move(*client));
    }
    return ready;
}

// Answers keepalives of clients [first, end) until stopped, as idle game clients do.
void keep_alive(std::vector<Client>& clients, std::size_t first, const std::stop_token& stop) {
    std::vector<pollfd> fds;
    for (std::size_t i = first; i < clients.size(); ++i) {
        fds.push_back(pollfd{clients[i].fd(), POLLIN, 0});
    }
    while (!stop.stop_requested()) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            auto& client = clients[first + k];
            if (!client.pump(client.pending())) {
                fail(fmt::format("the server closed idle client {}", first + k));
            }
            client.pending().clear();
        }
    }
}

// One friend pair: the first sets a new presence, the second waits for the "+fup".
std::vector<double> presence_delays(Client& sender, Client& friend_client, int sender_index, int samples,
                                    unsigned seed) {
    std::vector<double> delays;
    std::mt19937 random(seed);
    // Sends fall at random points of the friend's 0.1-second read wait.
    std::uniform_int_distribution<int> gap_ms(0, 100);
    const std::string name = account_name(sender_index);
    for (int k = 0; k < samples; ++k) {
        const int presence = 1 + k % 2;  // always a change, so always announced
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const auto sent = Clock::now();
        if (!sender.send(Tag("fupr"), Fields().with("PRES", std::uint64_t(presence)))) {
            fail("a fupr could not be sent");
        }
        const std::string expected = fmt::format("{},{}", name, presence);
        for (;;) {
            const auto push = friend_client.receive(Tag("+fup"));
            if (!push) {
                fail("a +fup did not arrive");
            }
            const auto fields = Fields::parse(push->body, FieldLimits{1024, 64, 1 << 16});
            if (fields && fields->get("PRES") == expected) {
                break;
            }
        }
        delays.push_back(milliseconds(Clock::now() - sent));
        if (!sender.receive(Tag("fupr"))) {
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
                             "[--samples N]",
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
        } else {
            fail(fmt::format("unknown option {}", arg));
        }
    }
    if (options.clients < 2 * kFriendPairs || options.clients > 15 * 250) {
        fail(fmt::format("--clients must be {} to {}", 2 * kFriendPairs, 15 * 250));
    }
    return options;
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
            "-keyout '{}' -out '{}' >/dev/null 2>&1 </dev/null",
            (scratch / "key.pem").string(), (scratch / "chain.pem").string());
        if (std::system(command.c_str()) != 0) {
            fail("openssl req could not make the certificate");
        }
        g_tls_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(g_tls_context, SSL_VERIFY_NONE, nullptr);
        // Records without data (session tickets) must not make a read wait.
        SSL_CTX_clear_mode(g_tls_context, SSL_MODE_AUTO_RETRY);
    }
    ServerProcess server(options.server, scratch, options.tls);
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

    const AuthFigures auth = time_password_logins(options.auth_samples);
    fmt::print("password auth round trip: median {:.1f} ms over {}; one Argon2id hash: median {:.1f} ms; "
               "ratio {:.2f} (goal <= 1.2)\n",
               auth.auth_ms, options.auth_samples, auth.hash_ms, auth.auth_ms / auth.hash_ms);
    std::fflush(stdout);

    const auto login_start = Clock::now();
    std::vector<Client> clients = log_in_everyone(options.clients);
    fmt::print("{} clients logged in with their persona picked in {:.1f} s, from {} source addresses\n",
               clients.size(), std::chrono::duration<double>(Clock::now() - login_start).count(),
               (options.clients + kClientsPerAddress - 1) / kClientsPerAddress);
    std::fflush(stdout);

    // Idle: only keepalives and their answers.
    {
        std::jthread idle([&](std::stop_token stop) { keep_alive(clients, 0, stop); });
        const double cpu_before = cpu_seconds(server.pid());
        const auto idle_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
        const double cpu_after = cpu_seconds(server.pid());
        const double wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
        const double rss = resident_megabytes(server.pid());
        const std::string threads = proc_line(server.pid(), "status", "Threads:");
        fmt::print("idle {:.1f} s with {} clients{}: server CPU {:.2f} s = {:.2f}% of one core (goal < 5%); "
                   "VmRSS {:.1f} MB (goal < {} MB); threads {}\n",
                   wall, clients.size(), options.tls ? " through the tunnel" : "", cpu_after - cpu_before,
                   100.0 * (cpu_after - cpu_before) / wall, rss, options.tls ? 300 : 200,
                   threads.substr(threads.find_first_not_of(" \t")));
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

// Watching a live server from outside: the metrics port scraped by a real Prometheus and checked
// by promtool, the public status on the QoS port and on the website, the console lines under the
// journal and with timestamps, the readiness notices on a socket the test makes, the clean stop
// on SIGTERM with idle clients and a save in flight, signal storms, and start-ups that fail
// before they leave anything behind.
// Loopback range: servers on 127.0.6.80 to 127.0.6.89 (the lobby fixture's range) and
// 127.0.14.1 to 127.0.14.20, Prometheus on 127.0.14.100, idle clients from 127.0.114.1 up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/command_run.hpp"
#include "support/lobby_server.hpp"
#include "support/process.hpp"
#include "testing/test_certificates.hpp"

extern char** environ;

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

IpAddress own(std::uint8_t last) { return IpAddress::v4({127, 0, 14, last}); }

// One HTTP/1.0 GET over plain TCP; the whole answer, head and body ("" when nothing came).
std::string http_get(const SocketAddress& to, std::string_view path, std::string_view method = "GET") {
    auto socket = connect_tcp(to);
    if (!socket) {
        return "";
    }
    (void)socket->set_receive_timeout(5s);
    const std::string request = fmt::format("{} {} HTTP/1.0\r\nHost: test\r\n{}\r\n", method, path,
                                            method == "POST" ? "Content-Length: 0\r\n" : "");
    if (::send(socket->fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        return "";
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(socket->fd(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience = 10s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The exit status, or 128 + the signal that ended it; -1 after the time-out (then killed).
int wait_status(pid_t pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The server started with more environment and with standard output and error appended to
// files that exist before it starts, so that their device and inode are known beforehand.
struct SpawnedServer {
    TempDir dir;
    std::filesystem::path out = dir.path() / "out.log";
    std::filesystem::path err = dir.path() / "err.log";
    pid_t pid = -1;

    SpawnedServer() {
        std::ofstream(out).flush();
        std::ofstream(err).flush();
    }
    ~SpawnedServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // "{device}:{inode}" of a file, as systemd writes JOURNAL_STREAM.
    static std::string device_and_inode(const std::filesystem::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return fmt::format("{}:{}", info.st_dev, info.st_ino);
    }

    bool start(const std::vector<std::string>& args, const std::vector<std::string>& more_environment) {
        std::vector<std::string> arguments{server_binary()};
        arguments.insert(arguments.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = more_environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (!text.starts_with("JOURNAL_STREAM=") && !text.starts_with("NOTIFY_SOCKET=")) {
                environment.emplace_back(text);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }

    std::string stdout_text() const { return read_file(out); }
    std::string stderr_text() const { return read_file(err); }
    bool wait_for_out(const std::string& text, std::chrono::milliseconds patience = 10s) const {
        return eventually([&] { return stdout_text().find(text) != std::string::npos; }, patience);
    }
    int stop(std::chrono::milliseconds patience = 6s) {
        ::kill(pid, SIGTERM);
        const int status = wait_status(pid, patience);
        pid = -1;
        return status;
    }
};

// ---------------------------------------------------------------------------------------------
// Metrics

class MetricsProgram : public LobbyProgramTest {};

// The exposition passes promtool; counters rise as the lobby is used; Prometheus itself scrapes
// the port and its query API sees the target up and the log-in counter risen.
TEST_F(MetricsProgram, PrometheusScrapesThePortAndSeesALogInCounterRise) {
    const std::string metrics_at = "127.0.6.80:9101";
    start(80, {{"Watched_Ann", "watched-ann-secret"}}, {}, {"--metrics", metrics_at});
    ASSERT_TRUE(started());
    ASSERT_TRUE(server().wait_for_out("ready: ")) << server().out();
    EXPECT_THAT(server().out(), HasSubstr("metrics listening tcp/127.0.6.80:9101 (GET /metrics)\n"));

    TempDir prometheus_dir;
    std::ofstream(prometheus_dir.path() / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: valdrome\n    static_configs:\n      - targets: ['" << metrics_at << "']\n";
    const std::string prometheus_at = "127.0.14.100:9090";
    ServerProcess prometheus("/usr/bin/prometheus",
                             {"--config.file=" + (prometheus_dir.path() / "prometheus.yml").string(),
                              "--storage.tsdb.path=" + (prometheus_dir.path() / "data").string(),
                              "--web.listen-address=" + prometheus_at, "--log.level=warn"},
                             prometheus_dir.path());
    const auto query = [&](const std::string& expression) {
        return run_command(fmt::format("curl -sS --max-time 5 'http://{}/api/v1/query' --data-urlencode 'query={}'",
                                       prometheus_at, expression))
            .out;
    };
    const std::string up_one = R"(,"1"]}]}})";
    ASSERT_TRUE(eventually([&] { return query("up{job=\"valdrome\"}").ends_with(up_one); }, 30s))
        << query("up") << prometheus.err();

    const std::string before = http_get(SocketAddress{bind(), 9101}, "/metrics");
    EXPECT_THAT(before, HasSubstr("valdrome_lobby_logins_total{method=\"password\",result=\"accepted\"} 0\n"));
    auto player = enter("Watched_Ann", "watched-ann-secret");
    ASSERT_TRUE(player);
    const std::string after = http_get(SocketAddress{bind(), 9101}, "/metrics");
    EXPECT_THAT(after, HasSubstr("valdrome_lobby_logins_total{method=\"password\",result=\"accepted\"} 1\n"));
    EXPECT_THAT(after, HasSubstr("valdrome_players_online 1\n"));
    EXPECT_THAT(after, HasSubstr("valdrome_connections_open{listener=\"lobby\"} 1\n"));

    // Prometheus saw it rise: an increase over the last minute, and the value now.
    const std::string counter = "valdrome_lobby_logins_total{method=\"password\",result=\"accepted\"}";
    EXPECT_TRUE(eventually([&] { return query("changes(" + counter + "[1m]) >= 1").find(R"("value")") !=
                                        std::string::npos; },
                           15s))
        << query(counter);
    EXPECT_THAT(query(counter), HasSubstr(up_one));
    EXPECT_THAT(query("up{job=\"valdrome\"}"), HasSubstr(up_one));

    // promtool accepts the exposition as it stands.
    TempDir scratch;
    std::ofstream(scratch.path() / "metrics.txt") << body_of(after);
    const CommandRun checked = run_command(fmt::format("promtool check metrics < '{}'", (scratch.path() / "metrics.txt").string()));
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "") << checked.out;
}

// Anything but GET or HEAD of /metrics gets 404 or 405 and the server runs on; a request that
// never ends is cut off by the request deadline and an oversized one refused.
TEST_F(MetricsProgram, TheMetricsPortAnswersNothingElse) {
    start(81, {}, {}, {"--metrics", "127.0.6.81:9102"});
    ASSERT_TRUE(started());
    const SocketAddress port{bind(), 9102};
    ASSERT_TRUE(eventually([&] { return !http_get(port, "/metrics").empty(); }));
    const std::string ok = http_get(port, "/metrics");
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok;
    EXPECT_THAT(ok, HasSubstr("content-type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    EXPECT_TRUE(http_get(port, "/metrics", "HEAD").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(http_get(port, "/status.json").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(http_get(port, "/metrics", "POST").starts_with("HTTP/1.1 405 "));
    EXPECT_TRUE(http_get(port, "/metrics", "DELETE").starts_with("HTTP/1.1 405 "));
    // A head far over the request limit.
    auto big = connect_tcp(port);
    ASSERT_TRUE(big);
    const std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n";
    (void)::send(big->fd(), huge.data(), huge.size(), MSG_NOSIGNAL);
    (void)big->set_receive_timeout(10s);
    char reply[64] = {};
    const ssize_t got = ::recv(big->fd(), reply, sizeof reply - 1, 0);
    EXPECT_TRUE(got <= 0 || std::string_view(reply).starts_with("HTTP/1.1 4")) << reply;
    // Still serving.
    EXPECT_TRUE(http_get(port, "/metrics").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(server().running());
}

// ---------------------------------------------------------------------------------------------
// Public status

class StatusProgram : public LobbyProgramTest {};

// Without a website the QoS port serves the status; it counts a player from the persona pick
// on, and the game the player creates, until both are gone.
TEST_F(StatusProgram, QosPortCountsAPlayerAndTheirGame) {
    start(82, {{"Status_Bo", "status-bo-secret"}});
    ASSERT_TRUE(started());
    const SocketAddress qos{bind(), 17552};
    const auto status = [&] { return body_of(http_get(qos, "/status.json")); };
    const std::regex counts(R"(\{"players_online":(\d+),"games_open":(\d+),"version":"[^"]+","uptime_seconds":\d+\})");
    std::smatch found;
    std::string text = status();
    ASSERT_TRUE(std::regex_match(text, found, counts)) << text;
    EXPECT_EQ(found[1], "0");
    EXPECT_EQ(found[2], "0");
    const std::string answer = http_get(qos, "/status.json");
    EXPECT_THAT(answer, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
    EXPECT_THAT(answer, HasSubstr("Cache-Control: public, max-age=15\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n"));

    {
        auto player = enter("Status_Bo", "status-bo-secret");
        ASSERT_TRUE(player);
        EXPECT_THAT(status(), HasSubstr(R"("players_online":1,"games_open":0)"));
        const auto created = player->client.request(
            Tag("gpsc"), Fields()
                             .with("NAME", "Status_Cup")
                             .with("PARAMS", "track:7")
                             .with("MINSIZE", "2")
                             .with("MAXSIZE", "4")
                             .with("CUSTFLAGS", "1")
                             .with("SYSFLAGS", "64")
                             .with("PRIV", "0")
                             .with("SEED", "1")
                             .with("USERPARAMS", "car:1")
                             .with("USERFLAGS", "1"));
        ASSERT_TRUE(created && created->code.is_zero()) << player->client.end_reason();
        EXPECT_TRUE(eventually([&] { return status().find(R"("players_online":1,"games_open":1)") != std::string::npos; }))
            << status();
        // No names anywhere in it.
        EXPECT_THAT(status(), Not(HasSubstr("Status_")));
    }
    EXPECT_TRUE(eventually([&] { return status().find(R"("players_online":0,"games_open":0)") != std::string::npos; }))
        << status();
}

struct Website {
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    IpAddress address;

    Website(std::uint8_t last, std::vector<std::string> extra = {}) : address(own(last)) {
        EXPECT_TRUE(make_certificate(dir.path() / "chain.pem", dir.path() / "key.pem", KeyKind::P256, "valdrome.test"));
        std::vector<std::string> args = {"serve", "--bind", address.to_string(), "--tls-cert", "chain.pem",
                                         "--tls-key", "key.pem", "--web-origin", "https://valdrome.test"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args, dir.path());
    }

    CommandRun curl(const std::string& arguments) const {
        return run_command(fmt::format("curl -sS --max-time 20 --cacert '{}' --resolve valdrome.test:443:{} {}",
                                       (dir.path() / "chain.pem").string(), address, arguments));
    }
};

// With a website the status is the website's, for any page to read, and the home page shows the
// same counts under its lead text.
TEST(WebsiteStatus, StatusJsonAndTheHomePageLine) {
    Website site(1);
    ASSERT_TRUE(site.server->wait_for_out("ready: ")) << site.server->out() << site.server->err();
    const CommandRun status = site.curl("-i https://valdrome.test/status.json");
    ASSERT_EQ(status.status, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr("access-control-allow-origin: *\r\n"));
    EXPECT_THAT(status.out, HasSubstr("cache-control: public, max-age=15\r\n"));
    EXPECT_THAT(status.out, HasSubstr("content-type: application/json\r\n"));
    EXPECT_THAT(status.out, Not(HasSubstr("set-cookie")));
    EXPECT_THAT(status.out, HasSubstr(R"({"players_online":0,"games_open":0,"version":")"));
    const CommandRun version = run_command(server_binary() + " --version");
    const std::string version_text = version.out.substr(std::string("valdrome-server ").size());
    EXPECT_THAT(status.out, HasSubstr(fmt::format(R"("version":"{}")", version_text.substr(0, version_text.size() - 1))));
    const CommandRun home = site.curl("https://valdrome.test/");
    EXPECT_THAT(home.out, HasSubstr("<p class=\"status\">0 players online · 0 games open</p>"));
    // Behind the tunnel the QoS port has no status of its own: the website's is the one.
    EXPECT_THAT(site.server->out(), Not(HasSubstr("Status GET")));
}

// ---------------------------------------------------------------------------------------------
// Console lines

TEST(ConsoleLines, TheJournalGetsPrioritiesOnlyWhenItsStreamIsTheRealOne) {
    SpawnedServer journal;
    const std::string stream = SpawnedServer::device_and_inode(journal.out);
    // Standard error goes to another file than the one named: its lines stay plain.
    ASSERT_TRUE(journal.start({"serve", "--bind", "127.0.14.2"}, {"JOURNAL_STREAM=" + stream}));
    ASSERT_TRUE(journal.wait_for_out("ready: ")) << journal.stdout_text() << journal.stderr_text();
    const std::string out = journal.stdout_text();
    EXPECT_TRUE(out.starts_with("<6>control socket listening on control.sock (valdrome-server admin)\n"
                                "<6>0 accounts loaded from accounts.txt\n<6>0 login tokens loaded")) << out;
    for (std::string_view rest = out; !rest.empty();) {
        const auto end = rest.find('\n');
        EXPECT_TRUE(rest.starts_with("<6>")) << rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }

    // On a standard error that is the journal's, a warning carries <4> and a security line <5>,
    // while standard output, which is not, stays plain.
    SpawnedServer errors;
    ASSERT_TRUE(errors.start({"serve", "--bind", "127.0.14.3"},
                             {"JOURNAL_STREAM=" + SpawnedServer::device_and_inode(errors.err),
                              "NOTIFY_SOCKET=/nonexistent/notify"}));
    ASSERT_TRUE(errors.wait_for_out("ready: ")) << errors.stderr_text();
    auto client = LobbyClient::connect(SocketAddress{own(3), 10901}, own(103));
    ASSERT_TRUE(client && client->handshake());
    const auto refused = client->log_in("Nobody_Here", "not-a-password");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(eventually([&] { return errors.stderr_text().find("security: ") != std::string::npos; }));
    EXPECT_EQ(errors.stop(), 0);
    EXPECT_TRUE(errors.stdout_text().starts_with("control socket listening on control.sock (valdrome-server admin)\n0 accounts loaded")) << errors.stdout_text();
    const std::string err = errors.stderr_text();
    EXPECT_TRUE(err.starts_with("<4>valdrome-server: warning: cannot tell systemd READY=1 through NOTIFY_SOCKET "))
        << err;
    EXPECT_THAT(err, HasSubstr("\n<5>security: login failed: (no such account) from 127.0.14.103\n"));
    for (std::string_view rest = err; !rest.empty();) {
        const auto end = rest.find('\n');
        EXPECT_TRUE(rest.starts_with("<4>") || rest.starts_with("<5>")) << rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }

    // A JOURNAL_STREAM that names another file: nothing changes.
    SpawnedServer elsewhere;
    ASSERT_TRUE(elsewhere.start({"serve", "--bind", "127.0.14.4"}, {"JOURNAL_STREAM=" + stream}));
    ASSERT_TRUE(elsewhere.wait_for_out("ready: "));
    EXPECT_TRUE(elsewhere.stdout_text().starts_with(
                    "control socket listening on control.sock (valdrome-server admin)\n0 accounts loaded from accounts.txt\n"))
        << elsewhere.stdout_text();
    EXPECT_EQ(elsewhere.stdout_text().find("<6>"), std::string::npos);
}

TEST(ConsoleLines, TheJournalMarksFailures) {
    SpawnedServer server;
    ASSERT_TRUE(server.start({"serve", "--bind", "127.0.14.5", "--lobby-port", "70000"},
                             {"JOURNAL_STREAM=" + SpawnedServer::device_and_inode(server.err)}));
    const int status = wait_status(server.pid, 10s);
    server.pid = -1;
    EXPECT_EQ(status, 1);
    // A failure that ends the program: <3>.
    EXPECT_EQ(server.stderr_text(), "<3>valdrome-server: bad port '70000'\n");
}

TEST(ConsoleLines, TimestampsPutTheTimeAndTheLevelFirst) {
    TempDir dir;
    ServerProcess server({"serve", "--bind", "127.0.14.6", "--log-timestamps"}, dir.path());
    ASSERT_TRUE(server.wait_for_out("ready: ")) << server.out() << server.err();
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info .*)");
    std::istringstream lines(server.out());
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    EXPECT_GE(count, 9);
    EXPECT_THAT(server.out(), HasSubstr("Z info 0 accounts loaded from accounts.txt\n"));
    // A refused connection on standard error is a warning.
    std::vector<Socket> held;
    for (int i = 0; i < 17; ++i) {
        auto socket = connect_tcp(SocketAddress{own(6), 10901}, own(106));
        ASSERT_TRUE(socket);
        held.push_back(std::move(*socket));
    }
    ASSERT_TRUE(server.wait_for_err("refused: limit per address")) << server.err();
    EXPECT_TRUE(std::regex_search(server.err(), std::regex(R"(\.\d{3}Z warn \[lobby\] connection from )"))) << server.err();
}

// ---------------------------------------------------------------------------------------------
// Readiness and the clean stop

// A datagram socket of the test's own that the server is told of in NOTIFY_SOCKET.
struct NotifySocket {
    TempDir dir;
    std::filesystem::path path = dir.path() / "notify";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    NotifySocket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval wait{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() { ::close(fd); }

    std::string next() const {
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got <= 0 ? "" : std::string(buffer, static_cast<std::size_t>(got));
    }
};

TEST(Readiness, ReadyWhenEveryListenerIsUpAndStoppingWhenTheStopBegins) {
    NotifySocket notify;
    SpawnedServer server;
    ASSERT_TRUE(server.start({"serve", "--bind", "127.0.14.7", "--metrics", "127.0.14.7:9103"},
                             {"NOTIFY_SOCKET=" + notify.path.string()}));
    EXPECT_EQ(notify.next(), "READY=1");
    // Ready means every listener answers, the last one (metrics) too.
    EXPECT_TRUE(server.stdout_text().find("ready: 4 listeners up") != std::string::npos) << server.stdout_text();
    EXPECT_TRUE(http_get(SocketAddress{own(7), 9103}, "/metrics").starts_with("HTTP/1.1 200 "));
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(wait_status(server.pid, 6s), 0);
    server.pid = -1;
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(Readiness, ANotifySocketThatIsNotThereOrTooLongIsAWarning) {
    const std::vector<std::string> sockets = {"/nonexistent/notify", "/" + std::string(200, 'n')};
    for (const auto& socket : sockets) {
        SpawnedServer server;
        ASSERT_TRUE(server.start({"serve", "--bind", "127.0.14.8"}, {"NOTIFY_SOCKET=" + socket}));
        ASSERT_TRUE(server.wait_for_out("ready: ")) << server.stderr_text();
        ASSERT_TRUE(eventually([&] { return !server.stderr_text().empty(); }));
        EXPECT_TRUE(server.stderr_text().starts_with("valdrome-server: warning: cannot tell systemd READY=1 through "
                                                     "NOTIFY_SOCKET " + socket + ": "))
            << server.stderr_text();
        // It runs on, and stops cleanly.
        EXPECT_TRUE(body_of(http_get(SocketAddress{own(8), 17552}, "/status.json")).starts_with("{"));
        EXPECT_EQ(server.stop(), 0);
    }
}

// Seeds an accounts file of `count` accounts that share one hash, so that every save writes a
// file of some megabytes (the server does not check who shares a hash).
void seed_many_accounts(const std::filesystem::path& file, int count) {
    seed_accounts(file, {{"Seed_0", "seed-password-0"}});
    const std::string first = read_file(file);
    const std::string hash = first.substr(first.rfind(' ') + 1);
    std::string text = first;
    for (int i = 1; i < count; ++i) {
        text += fmt::format("Seed_{} {} {}", i, i + 1, hash);
    }
    std::ofstream(file, std::ios::trunc) << text;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// SIGTERM while 200 clients sit idle in the lobby and sign-ups are being saved: the process
// exits 0 within 6 seconds, every sign-up the client was told of is in the file, and no
// temporary file is left.
TEST_F(StatusProgram, SigtermWithIdleClientsAndASaveInFlightExitsCleanly) {
    seed_many_accounts(dir() / "accounts.txt", 40000);
    start(83);
    ASSERT_TRUE(started());
    ASSERT_TRUE(server().wait_for_out("ready: "));
    std::vector<LobbyClient> idle;
    for (int i = 0; i < 200; ++i) {
        const IpAddress from = IpAddress::v4({127, 0, 114, static_cast<std::uint8_t>(1 + i / 15)});
        auto client = LobbyClient::connect(lobby(), from);
        ASSERT_TRUE(client) << i << ": " << client.error().text;
        ASSERT_TRUE(handshake(*client)) << i;
        idle.push_back(std::move(*client));
    }
    // Three sign-ups from three addresses, sent together; the signal follows while they are
    // hashed and saved.
    std::vector<LobbyClient> signing;
    for (int i = 0; i < 3; ++i) {
        auto client = LobbyClient::connect(lobby(), IpAddress::v4({127, 0, 114, static_cast<std::uint8_t>(100 + i)}));
        ASSERT_TRUE(client);
        ASSERT_TRUE(handshake(*client));
        signing.push_back(std::move(*client));
    }
    std::vector<std::thread> senders;
    std::vector<std::optional<Packet>> replies(signing.size());
    for (std::size_t i = 0; i < signing.size(); ++i) {
        senders.emplace_back([&, i] { replies[i] = signing[i].sign_up(fmt::format("Late_{}", i), "late-password-1"); });
    }
    std::this_thread::sleep_for(30ms);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(server().pid(), SIGTERM);
    const Outcome outcome = server().wait(6s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_LT(took, 6s);
    EXPECT_THAT(outcome.out, HasSubstr("stopping on SIGTERM: no new connections; ending "));
    EXPECT_TRUE(std::regex_search(outcome.out, std::regex(R"(\nstopped in \d+\.\d s\n$)"))) << outcome.out;
    // (The file is some megabytes: its text is never printed.)
    const std::string accounts = "\n" + read_file(dir() / "accounts.txt");
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const bool confirmed = replies[i] && replies[i]->code.is_zero();
        const bool saved = accounts.find(fmt::format("\nLate_{} ", i)) != std::string::npos;
        EXPECT_TRUE(saved || !confirmed) << "sign-up " << i << " was confirmed but is not on disk";
    }
    // The file is whole: the last seeded line is there and ends the way every line does.
    EXPECT_TRUE(accounts.find("\nSeed_39999 40000 $argon2id$") != std::string::npos);
    EXPECT_TRUE(accounts.ends_with("\n"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "accounts.tmp"));
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    // Every idle client saw its connection end.
    for (auto& client : idle) {
        EXPECT_TRUE(client.expect_closed());
    }
}

// A storm of SIGHUPs changes nothing (one line says so) and the server serves on; a storm of
// SIGTERMs ends it cleanly or at once by the signal, never by a fault.
TEST(SignalStorm, HangupsAreIgnoredAndTerminationsEndItOneWayOrTheOther) {
    TempDir dir;
    ServerProcess server({"serve", "--bind", "127.0.14.9"}, dir.path());
    ASSERT_TRUE(server.wait_for_out("ready: "));
    for (int i = 0; i < 200; ++i) {
        ::kill(server.pid(), SIGHUP);
    }
    ASSERT_TRUE(server.wait_for_out("SIGHUP changes nothing"));
    EXPECT_TRUE(body_of(http_get(SocketAddress{own(9), 17552}, "/status.json")).starts_with("{"));
    EXPECT_TRUE(server.running());
    const std::string out = server.out();
    EXPECT_EQ(out.find("SIGHUP"), out.rfind("SIGHUP"));

    SpawnedServer stormed;
    ASSERT_TRUE(stormed.start({"serve", "--bind", "127.0.14.10"}, {}));
    ASSERT_TRUE(stormed.wait_for_out("ready: "));
    for (int i = 0; i < 50; ++i) {
        ::kill(stormed.pid, i % 2 == 0 ? SIGTERM : SIGHUP);
    }
    const int status = wait_status(stormed.pid, 6s);
    stormed.pid = -1;
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
}

// SIGTERM in the middle of a TLS handshake: the handshake fails like any other and the process
// exits 0.
TEST(CleanStop, SigtermDuringATlsHandshake) {
    Website site(11);
    ASSERT_TRUE(site.server->wait_for_out("ready: ")) << site.server->err();
    auto half = connect_tcp(SocketAddress{site.address, 443}, own(111));
    ASSERT_TRUE(half);
    // The first bytes of a ClientHello, and nothing more.
    const std::string start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    ASSERT_GT(::send(half->fd(), start.data(), start.size(), MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(100ms);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(site.server->pid(), SIGTERM);
    const Outcome outcome = site.server->wait(6s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_THAT(outcome.err, HasSubstr("TLS handshake: "));
    EXPECT_THAT(outcome.out, HasSubstr("\nstopped in "));
}

// ---------------------------------------------------------------------------------------------
// Start-up errors

// Every option, the certificate pair and the origin are checked before anything is created: a
// failing start leaves the directory as it was, whatever step it fails at.
TEST(StartupErrors, AFailingStartLeavesNoNewFile) {
    struct Row {
        std::vector<std::string> extra;
        std::string message;
        bool before_anything = false;  // refused before a store is loaded or a port bound
        bool buddy_taken = false;      // the buddy port is held by another program
    };
    const std::vector<Row> rows = {
        {{"--tls-cert", "chain.pem", "--tls-key", "key.pem", "--web-origin", "https://x/"},
         "valdrome-server: --web-origin https://x/: the web origin must be https://HOST[:PORT], without a path\n",
         true},
        {{"--tls-cert", "missing.pem", "--tls-key", "key.pem", "--web-origin", "https://valdrome.test"},
         "valdrome-server: missing.pem: ", true},
        {{"--metrics", "127.0.14.12:80x"}, "valdrome-server: bad port '80x'\n", true},
        // The website's port is taken (below): the VAPID key made just before is taken away.
        {{"--tls-cert", "chain.pem", "--tls-key", "key.pem", "--web-origin", "https://valdrome.test", "--web-port",
          "8443"},
         "valdrome-server: website: tcp 127.0.14.12:8443: Address already in use"},
        // The buddy capture's port is taken: the captures directory made just before goes.
        {{}, "valdrome-server: buddy capture: tcp 127.0.14.12:13505: Address already in use", false, true},
        {{"--metrics", "127.0.14.12:8443"}, "valdrome-server: metrics: tcp 127.0.14.12:8443: Address already in use"},
    };
    auto taken = bind_tcp_listener(own(12), 8443);
    ASSERT_TRUE(taken);
    for (const auto& [extra, message, before_anything, buddy_taken] : rows) {
        std::optional<Socket> buddy;
        if (buddy_taken) {
            auto bound = bind_tcp_listener(own(12), 13505);
            ASSERT_TRUE(bound);
            buddy = std::move(*bound);
        }
        TempDir dir;
        ASSERT_TRUE(make_certificate(dir.path() / "chain.pem", dir.path() / "key.pem", KeyKind::P256, "valdrome.test"));
        std::set<std::string> before;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            before.insert(entry.path().filename().string());
        }
        std::vector<std::string> args = {"serve", "--bind", "127.0.14.12"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome outcome = run_server(args, std::nullopt, dir.path());
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with(message)) << outcome.err;
        std::set<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            after.insert(entry.path().filename().string());
        }
        EXPECT_EQ(after, before) << outcome.err;
        if (before_anything) {
            EXPECT_EQ(outcome.out, "") << outcome.err;
        }
    }
}

}  // namespace

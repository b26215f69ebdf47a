// valdrome-check against the built server and against fakes that misbehave: every step passes
// against a running server; an unreachable relay port, a silent lobby, garbage, a close in the
// middle of a packet, a refused host and a wrong password each fail the step they hit, in
// words, within the time-out, and the steps that need it are not tried. Usage errors exit 2.
// Through the TLS tunnel too, with a certificate made by `openssl req` in the test; a check in
// the clear against the tunnel is told to try --tls, and a host name is shown with its address.
// Addresses 127.0.11.1 to 127.0.11.99 (and localhost on port 1, where nothing listens).

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "lobby/messages.hpp"
#include "support/lobby_server.hpp"
#include "testing/test_certificates.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// A step that is added or renamed needs its name here, in the JSON list of the first test, and in
// those lists of later tests that say which steps pass or are not tried. Those lists are written
// out by hand and do not follow this one.
const std::vector<std::string> kSteps{"redirector", "handshake", "sign-up", "login", "token login",
                                      "persona",    "game",      "presence", "qos",  "relay"};

// Each test takes last numbers of its own, so servers and fakes that use the same port numbers can
// run side by side without meeting on an address.
IpAddress check_address(std::uint8_t last) { return IpAddress::v4({127, 0, 11, last}); }

// Runs the check to its end in an empty directory, so a relative path on its command line finds no
// file there. The directory is declared before the process and therefore outlives it. Without
// `input` the process gets no password text, which the usage test relies on.
Outcome run_check(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    TempDir cwd;
    ServerProcess check(VALDROME_CHECK_BINARY, args, cwd.path(), std::move(input));
    return check.wait(60s);
}

// The check's line for each step, by the step's name.
std::map<std::string, std::string> step_lines(const std::string& out) {
    // Text is cut at each newline, and a last line without one still counts. If two lines match
    // the same step, the later one replaces the earlier. A step without a line has no entry at
    // all, which is how a test can tell that the sign-up was left out.
    std::map<std::string, std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        for (const auto& step : kSteps) {
            // The status has to start in column 13, counted from 0, so that prose which merely
            // begins with a step's name is not taken for its line. For "login" (5 letters) the
            // first non-blank after the name must be at 13 - 5 = 8, for "token login" (11) at 2. A
            // name of 13 letters or more could never match.
            if (line.starts_with(step + " ") && line.substr(step.size()).find_first_not_of(' ') == 13 - step.size()) {
                lines[step] = line;
            }
        }
    }
    return lines;
}

// The status must have a blank on both sides, so it is found as whole words and only when
// something follows it on the line. A step without a line gives false, whatever the status asked
// for.
bool says(const std::map<std::string, std::string>& lines, const std::string& step, std::string_view status) {
    const auto found = lines.find(step);
    return found != lines.end() && found->second.find(fmt::format(" {} ", status)) != std::string::npos;
}

// Owns a server process together with the directory it runs in. The constructor returns once the
// wait for the ready line is over, and a test must look at started() before it relies on the
// server.
class RunningServer {
public:
    explicit RunningServer(const IpAddress& bind, std::vector<std::string> extra = {},
                           const std::vector<SeedAccount>& accounts = {},
                           std::optional<std::string> ready_line = std::nullopt) {
        // The accounts file has to be in the directory before the process starts below, so that
        // the server can find it from its first moment.
        if (!accounts.empty()) {
            seed_accounts(dir_.path() / "accounts.txt", accounts);
        }
        std::vector<std::string> args{"serve", "--bind", bind.to_string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ServerProcess>(args, dir_.path());
        // The default line ends in a newline, so a match means the whole line has arrived and not
        // just the first digits of a longer port number. A server that announces itself
        // differently, as the tunnelled one does, passes its own line.
        started_ = process_->wait_for_out(ready_line.value_or(fmt::format("tcp/{}:13505\n", bind)));
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    bool started() const { return started_; }
    ServerProcess& process() { return *process_; }

private:
    // Members are destroyed in reverse order, so the process goes before the directory it works
    // in. Swapping these two would take the directory away from under a running server.
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    bool started_ = false;
};

// A loop on its own thread until the fixture ends; `turn` waits at most 50 ms each time, so the
// end is seen in time.
class Background {
public:
    ~Background() { stop(); }
    // May be called once for each object: assigning to a thread that is still joinable ends the
    // program, which is why a test with three forwarders has three of these. The thread keeps a
    // pointer to this object, and the loop must watch the flag it is handed, or stop() would wait
    // for ever.
    void run(std::function<void(const std::atomic<bool>&)> loop) {
        thread_ = std::thread([this, loop = std::move(loop)] { loop(stopping_); });
    }
    // A second call does no harm, since a joined thread is no longer joinable; the destructor can
    // thus follow an explicit stop. The flag is never cleared again, so a loop started after this
    // would see it set at once.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Also true when the peer has closed or the socket has an error, because poll reports those too.
// The recv that follows then returns 0 or less, and that is where callers notice the end. A
// time-out and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

// Passes TCP connections on from one address to another, connecting from the listening
// address (so the server sees the same client address as for the UDP forwarder below).
void forward_tcp(Background& background, const SocketAddress& listen_at, const SocketAddress& to) {
    // The listener is bound here, on the caller's thread, so connections are taken in from the
    // moment this function returns. ASSERT_TRUE needs a function that returns void; when it fails
    // it marks the test as failed and leaves only this helper.
    auto listener = bind_tcp_listener(listen_at.ip, listen_at.port);
    ASSERT_TRUE(listener) << listener.error().text;
    // std::function needs a callable that can be copied, and a socket can only be moved, so the
    // loop holds it through a shared_ptr.
    background.run([listener = std::make_shared<Socket>(std::move(*listener)), from = listen_at.ip,
                    to](const std::atomic<bool>& stopping) {
        std::vector<std::pair<Socket, Socket>> pairs;
        while (!stopping) {
            // The list is built anew each round: entry 0 is the listener, and pair i has its two
            // ends at 1 + 2i and 2 + 2i. The second end of pair 1, for example, is entry 4.
            std::vector<pollfd> polled{{listener->fd(), POLLIN, 0}};
            for (const auto& [a, b] : pairs) {
                polled.push_back({a.fd(), POLLIN, 0});
                polled.push_back({b.fd(), POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 50) <= 0) {
                continue;
            }
            // The number of pairs is taken before a new one is accepted. A pair added below has no
            // entry in `polled` yet, and going by pairs.size() would read past the end of that
            // vector.
            const std::size_t polled_pairs = pairs.size();
            if (polled[0].revents != 0) {
                auto accepted = accept_connection(*listener);
                auto upstream = connect_tcp(to, from);
                // A pair is kept only when both connections were made. If the server cannot be
                // reached, the accepted connection is dropped at the end of this block, and the
                // client sees it close.
                if (accepted && upstream) {
                    pairs.emplace_back(std::move(*accepted), std::move(*upstream));
                }
            }
            for (std::size_t i = 0; i < polled_pairs; ++i) {
                for (int side = 0; side < 2; ++side) {
                    const auto& ready = polled[1 + 2 * i + static_cast<std::size_t>(side)];
                    if (ready.revents == 0) {
                        continue;
                    }
                    Socket& in = side == 0 ? pairs[i].first : pairs[i].second;
                    Socket& out = side == 0 ? pairs[i].second : pairs[i].first;
                    char buffer[4096];
                    const ssize_t got = ::recv(in.fd(), buffer, sizeof buffer, 0);
                    // The end of the stream on either side, an error or a send that takes only
                    // part of the data closes both directions; there is no half-closed state. More
                    // than 4096 waiting bytes are no problem, since poll reports the rest in the
                    // next round.
                    if (got <= 0 || ::send(out.fd(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                        in.close();
                        out.close();
                    }
                }
            }
            // Closed pairs are taken out only after the loop over all of them. Erasing inside it
            // would shift the later pairs away from their entries in `polled`.
            std::erase_if(pairs, [](const auto& pair) { return !pair.first || !pair.second; });
        }
    });
}

// Passes datagrams on to one port and the answers back to the last sender.
void forward_udp(Background& background, const SocketAddress& listen_at, const SocketAddress& to) {
    auto front = bind_udp(listen_at.ip, listen_at.port);
    // Port 0 lets the system choose a free port. The server sends its answers to that port, so
    // what arrives on `back` is an answer and what arrives on `front` is a request.
    auto back = bind_udp(listen_at.ip, 0);
    ASSERT_TRUE(front && back);
    background.run([front = std::make_shared<Socket>(std::move(*front)), back = std::make_shared<Socket>(std::move(*back)),
                    to](const std::atomic<bool>& stopping) {
        // Only one client is remembered, and each new datagram replaces it, so this serves a
        // single check at a time. An answer that arrives before any request has nobody to go to
        // and is dropped.
        std::optional<SocketAddress> client;
        std::vector<std::uint8_t> buffer(2048);
        while (!stopping) {
            pollfd polled[2] = {{front->fd(), POLLIN, 0}, {back->fd(), POLLIN, 0}};
            if (::poll(polled, 2, 50) <= 0) {
                continue;
            }
            if (polled[0].revents != 0) {
                if (auto got = receive_from(*front, buffer)) {
                    client = got->second;
                    send_to(*back, std::span(buffer.data(), got->first), to);
                }
            }
            if (polled[1].revents != 0) {
                if (auto got = receive_from(*back, buffer); got && client) {
                    send_to(*front, std::span(buffer.data(), got->first), *client);
                }
            }
        }
    });
}

// A redirector of the test's own: it answers "@dir" (or does what `misbehave` does instead)
// for every connection.
using Misbehaviour = std::function<void(Socket&)>;
// Serves one connection at a time, and the next has to wait until the current one ends. With
// `misbehave` set, `lobby` is never used, so the same function can also play a lobby that goes
// wrong.
void fake_redirector(Background& background, const SocketAddress& listen_at, const SocketAddress& lobby,
                     Misbehaviour misbehave = nullptr) {
    auto listener = bind_tcp_listener(listen_at.ip, listen_at.port);
    ASSERT_TRUE(listener) << listener.error().text;
    background.run([listener = std::make_shared<Socket>(std::move(*listener)), lobby,
                    misbehave](const std::atomic<bool>& stopping) {
        while (!stopping) {
            if (!readable(listener->fd(), 50ms)) {
                continue;
            }
            auto client = accept_connection(*listener);
            if (!client) {
                continue;
            }
            if (misbehave) {
                // Take in what the check sends first, so that the close is a close, not a reset.
                char request[1024];
                // If nothing comes within 1 s the loop ends at once. If the request comes in one
                // piece, the second wait lasts its full second before `misbehave` runs, so a test
                // that uses this needs a time-out above 1 s for the check; they pass 2.
                for (int reads = 0; reads < 2 && readable(client->fd(), 1000ms); ++reads) {
                    ::recv(client->fd(), request, sizeof request, 0);
                }
                // `misbehave` need not close the connection itself: `client` goes out of scope at
                // the `continue`, and that ends it. The cases that only send some bytes depend on
                // this.
                misbehave(*client);
                continue;
            }
            FrameDecoder decoder(4096);
            std::vector<std::uint8_t> buffer(4096);
            while (!stopping) {
                if (!readable(client->fd(), 50ms)) {
                    continue;
                }
                // Reads no more than the decoder asks for, so a request may arrive in any number
                // of pieces and each round goes on where the last one stopped.
                buffer.resize(decoder.bytes_wanted());
                const ssize_t got = ::recv(client->fd(), buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    break;
                }
                decoder.append(std::span(buffer.data(), static_cast<std::size_t>(got)));
                auto next = decoder.next_packet();
                auto* packet = std::get_if<Packet>(&next);
                // A packet with another tag, or one that is not complete yet, gets no answer, and
                // the connection stays open for more.
                if (packet && packet->tag == Tag("@dir")) {
                    const auto wire = encode(DirReply{{}, lobby.ip, 7, lobby.port}.to_packet());
                    ::send(client->fd(), wire->data(), wire->size(), MSG_NOSIGNAL);
                }
            }
        }
    });
}

TEST(CheckProgram, EveryStepPassesAgainstARunningServerAndJsonSaysTheSame) {
    const auto bind = check_address(1);
    RunningServer server(bind);
    ASSERT_TRUE(server.started()) << server.process().out() << server.process().err();

    const auto text = run_check({bind.to_string()});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    auto lines = step_lines(text.out);
    for (const auto& step : kSteps) {
        EXPECT_TRUE(says(lines, step, "OK")) << step << ":\n" << text.out;
    }
    EXPECT_NE(text.out.find("verdict: " + bind.to_string() + ": every step passed"), std::string::npos) << text.out;

    const auto json = run_check({bind.to_string(), "--json", "--timeout", "10"});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    TempDir scratch;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(scratch.path() / "out.json") << json.out;
    // The two {} take the list of names and the path of the file. The program stands in single
    // quotes for the shell, so its strings, and those in the list, must use double quotes. The
    // comparison covers the order of the steps as well as their names, and each assert prints the
    // whole document when it fails.
    const std::string program = fmt::format(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "assert d[\"passed\"] is True, d; assert [s[\"name\"] for s in d[\"steps\"]] == {}, d; "
        "assert all(s[\"status\"] == \"ok\" for s in d[\"steps\"]), d' {}",
        R"(["redirector","handshake","sign-up","login","token login","persona","game","presence","qos","relay"])",
        (scratch.path() / "out.json").string());
    const auto parsed = ServerProcess("/bin/sh", {"-c", program}, scratch.path()).wait(30s);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
}

TEST(CheckProgram, AWrongAccountPasswordFailsTheLoginAndNothingThatNeedsItIsTried) {
    const auto bind = check_address(2);
    // The account exists with another password, so the login is refused because of the password
    // and not because the name is unknown.
    RunningServer server(bind, {}, {{"Checker", "the-right-password"}});
    ASSERT_TRUE(server.started()) << server.process().out() << server.process().err();

    const auto wrong = run_check({bind.to_string(), "--account", "Checker"}, "not-the-password\n");
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    auto lines = step_lines(wrong.out);
    EXPECT_TRUE(says(lines, "login", "FAILED")) << wrong.out;
    EXPECT_NE(lines["login"].find("wrong name or password"), std::string::npos) << wrong.out;
    // With --account there is nobody to sign up, so the step has no line at all, which is
    // different from a line that says NOT TRIED.
    EXPECT_EQ(lines.count("sign-up"), 0u) << wrong.out;
    for (const auto* step : {"token login", "persona", "game", "presence", "relay"}) {
        EXPECT_TRUE(says(lines, step, "NOT TRIED")) << step << ":\n" << wrong.out;
    }
    EXPECT_TRUE(says(lines, "qos", "OK")) << wrong.out;  // it needs only the redirector
    // The server saw one login and nothing after it.
    EXPECT_EQ(occurrences(server.process().out(), "<- auth"), 1u) << server.process().out();
    // The counts are taken before the runs below, because the server's output keeps growing and
    // the successful logins would add to it.
    EXPECT_EQ(occurrences(server.process().out(), "<- pers"), 0u) << server.process().out();

    // A password the game could not send is said to be one, and is not sent.
    const auto unsendable = run_check({bind.to_string(), "--account", "Checker"}, std::string(40, 'x') + "\n");
    EXPECT_EQ(unsendable.status, 1) << unsendable.out << unsendable.err;
    EXPECT_NE(step_lines(unsendable.out)["login"].find("the password cannot be sent the way the game sends it"),
              std::string::npos)
        << unsendable.out;

    // This input ends in \r\n and the next one in \n. Both must log in, so neither line ending may
    // count as part of the password.
    const auto right = run_check({bind.to_string(), "--account", "Checker"}, "the-right-password\r\n");
    EXPECT_EQ(right.status, 0) << right.out << right.err;
    // The next visit (a timer's) meets the companion and the friendship that the first one made.
    const auto again = run_check({bind.to_string(), "--account", "Checker"}, "the-right-password\n");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST(CheckProgram, AnUnreachableRelayPortFailsTheRelayStepAlone) {
    // The server hands out 127.0.11.21, where only the lobby and QoS ports are passed on.
    const auto bind = check_address(20);
    const auto front = check_address(21);
    RunningServer server(bind, {"--public-address", front.to_string()});
    ASSERT_TRUE(server.started()) << server.process().out() << server.process().err();
    // Declared after the server, so the forwarders stop before the server does. Each needs an
    // object of its own, as one runs a single loop.
    Background lobby, qos_http, qos_udp;
    forward_tcp(lobby, {front, 10901}, {bind, 10901});
    forward_tcp(qos_http, {front, 17552}, {bind, 17552});
    forward_udp(qos_udp, {front, 17553}, {bind, 17553});

    // The check is given the server's real address, so the redirector answers directly. Everything
    // after that goes to the public address, where nothing listens on port 17560, and so the relay
    // is the one step that cannot work.
    const auto outcome = run_check({bind.to_string(), "--timeout", "3"});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    for (const auto* step : {"redirector", "handshake", "sign-up", "login", "token login", "persona", "game", "presence", "qos"}) {
        EXPECT_TRUE(says(lines, step, "OK")) << step << ":\n" << outcome.out;
    }
    EXPECT_TRUE(says(lines, "relay", "FAILED")) << outcome.out;
    EXPECT_NE(lines["relay"].find(fmt::format("the relay at {}:17560 is not reachable", front)), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("verdict: " + bind.to_string() + ": FAILED at relay"), std::string::npos) << outcome.out;
}

TEST(CheckProgram, ASilentLobbyFailsTheHandshakeWithinItsTimeOut) {
    const auto at = check_address(30);
    auto silent = bind_tcp_listener(at, 10901);  // accepts at the system's level, never answers
    ASSERT_TRUE(silent) << silent.error().text;
    // The lobby's port is already bound here, so the address the redirector hands out takes
    // connections from the start. The connection succeeds and only the answer is missing, which
    // makes this a time-out and not a refusal.
    Background redirector;
    fake_redirector(redirector, {at, 21841}, {at, 10901});

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_check({at.to_string(), "--timeout", "1"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    EXPECT_TRUE(says(lines, "redirector", "OK")) << outcome.out;
    EXPECT_TRUE(says(lines, "handshake", "FAILED")) << outcome.out;
    EXPECT_NE(lines["handshake"].find(fmt::format("the lobby at {}:10901 did not answer the handshake within 1 s", at)),
              std::string::npos)
        << outcome.out;
    // "qos" is left out of this list because it needs only the redirector, which did answer. It is
    // tried, on a port where nothing listens.
    for (const auto* step : {"sign-up", "login", "token login", "persona", "game", "presence", "relay"}) {
        EXPECT_TRUE(says(lines, step, "NOT TRIED")) << step << ":\n" << outcome.out;
    }
    EXPECT_LT(took, 30s);  // a bound, not a timing: one step of 1 s and a refused QoS port
}

TEST(CheckProgram, ALobbyThatClosesMidStepIsNamedAndNothingAfterIsTried) {
    const auto at = check_address(35);
    Background redirector, lobby;
    fake_redirector(redirector, {at, 21841}, {at, 10901});
    // The second address fills a parameter that goes unused here, since `misbehave` closes the
    // connection before any answer is made.
    fake_redirector(lobby, {at, 10901}, {at, 10901}, [](Socket& client) { client.close(); });

    const auto outcome = run_check({at.to_string(), "--timeout", "2"});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    EXPECT_TRUE(says(lines, "redirector", "OK")) << outcome.out;
    EXPECT_NE(lines["handshake"].find(
                  fmt::format("the lobby at {}:10901 closed the connection instead of answering the handshake", at)),
              std::string::npos)
        << outcome.out;
    EXPECT_TRUE(says(lines, "sign-up", "NOT TRIED")) << outcome.out;
}

TEST(CheckProgram, ARedirectorThatMisbehavesIsNamedInWords) {
    struct Case {
        // `last` gives each case an address of its own, so nothing from one case can answer for
        // the next. An empty `misbehave` means that no redirector is started.
        std::uint8_t last;
        const char* what;
        Misbehaviour misbehave;
        const char* expected;
    };
    const auto send_text = [](std::string text) {
        // The text is captured by value because the function runs later, on the redirector's
        // thread, when the argument is long gone.
        return [text](Socket& client) { ::send(client.fd(), text.data(), text.size(), MSG_NOSIGNAL); };
    };
    const std::vector<Case> cases{
        {40, "garbage", send_text("HTTP/1.1 400 Bad Request\r\n\r\n"), "with bytes that are not lobby packets"},
        {41, "closes at once", [](Socket& client) { client.close(); }, "closed the connection instead of answering"},
        {42, "closes mid-packet", send_text(std::string("@dir\0\0\0\0", 8)),
         "closed the connection in the middle of a packet"},
        {43, "nothing listening", nullptr, "cannot be reached"},
    };
    for (const auto& c : cases) {
        const auto at = check_address(c.last);
        Background redirector;
        if (c.misbehave) {
            fake_redirector(redirector, {at, 21841}, {at, 10901}, c.misbehave);
        }
        const auto outcome = run_check({at.to_string(), "--timeout", "2"});
        EXPECT_EQ(outcome.status, 1) << c.what << "\n" << outcome.out << outcome.err;
        auto lines = step_lines(outcome.out);
        EXPECT_TRUE(says(lines, "redirector", "FAILED")) << c.what << "\n" << outcome.out;
        EXPECT_NE(lines["redirector"].find(c.expected), std::string::npos) << c.what << "\n" << outcome.out;
        EXPECT_TRUE(says(lines, "qos", "NOT TRIED")) << c.what << "\n" << outcome.out;
        // The hint about --tls belongs only to a failure where a TLS server really answers. The
        // line was shown to exist by the FAILED check above, so not finding the text here means
        // something.
        EXPECT_EQ(lines["redirector"].find("--tls"), std::string::npos) << "no TLS server there\n" << outcome.out;
    }
}

// A name is shown with the address it stood for, in the clear and through the tunnel.
TEST(CheckProgram, AFailureNamesTheAddressAHostNameStoodFor) {
    // Port 1 has no listener, so the connection is refused after the name has been resolved. The
    // message must therefore carry both the name as typed and the address that was tried.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"localhost", "--redirector-port", "1", "--timeout", "2"}, "the redirector at localhost:1 (127.0.0.1) cannot be reached"},
        {{"localhost", "--tls", "--tls-port", "1", "--timeout", "2"}, "the TLS tunnel at localhost:1 (127.0.0.1) cannot be reached"},
    };
    for (const auto& [args, expected] : cases) {
        const auto outcome = run_check(args);
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        auto lines = step_lines(outcome.out);
        EXPECT_NE(lines["redirector"].find(expected), std::string::npos) << expected << "\n" << outcome.out;
    }
}

// A server behind its TLS tunnel with a self-signed certificate, by default for its address.
struct TunnelledServer {
    explicit TunnelledServer(const IpAddress& bind, std::optional<std::string> names = std::nullopt) {
        // `names` changes only the subjectAltName, while the CN is the address in every case.
        // -nodes leaves the key without a passphrase, so the server can read it without anyone to
        // type one.
        ok = run_quietly(fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN={} "
            "-addext subjectAltName={} -keyout '{}' -out '{}'",
            bind, names.value_or(fmt::format("IP:{}", bind)), (certs.path() / "key.pem").string(), ca().string()));
        if (ok) {
            server.emplace(bind,
                           std::vector<std::string>{"--tls-cert", ca().string(), "--tls-key",
                                                    (certs.path() / "key.pem").string()},
                           std::vector<SeedAccount>{},
                           fmt::format("TLS tunnel listening tcp/{}:21841 (redirector, lobby, qos http)\n", bind));
            ok = server->started();
        }
    }
    // The certificate is self-signed and so is its own issuer. The same file serves as the
    // server's chain and as the CA given to the check.
    std::filesystem::path ca() const { return certs.path() / "chain.pem"; }

    // Declared before the server, so the key and certificate files are still there until the
    // server has ended.
    TempDir certs;
    std::optional<RunningServer> server;
    bool ok = false;
};

TEST(CheckProgram, EveryStepPassesThroughTheTunnel) {
    const auto bind = check_address(50);
    TunnelledServer tunnelled(bind);
    ASSERT_TRUE(tunnelled.ok) << (tunnelled.server ? tunnelled.server->process().err() : "no certificate");

    const auto outcome = run_check({bind.to_string(), "--tls", "--ca", tunnelled.ca().string()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    for (const auto& step : kSteps) {
        EXPECT_TRUE(says(lines, step, "OK")) << step << ":\n" << outcome.out;
    }
    // Nothing went around the tunnel: the lobby's connections came through it.
    EXPECT_GE(occurrences(tunnelled.server->process().out(), "] <- pers"), 2u) << tunnelled.server->process().out();
}

TEST(CheckProgram, ACertificateThatDoesNotVerifyStopsAtTheRedirector) {
    const auto bind = check_address(51);
    TunnelledServer tunnelled(bind);
    ASSERT_TRUE(tunnelled.ok) << (tunnelled.server ? tunnelled.server->process().err() : "no certificate");

    // No --ca: the system's store does not know the self-signed certificate.
    const auto outcome = run_check({bind.to_string(), "--tls", "--timeout", "3"});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    EXPECT_TRUE(says(lines, "redirector", "FAILED")) << outcome.out;
    EXPECT_NE(lines["redirector"].find(fmt::format("the TLS tunnel at {}:21841: the certificate does not verify for {}",
                                                   bind, bind)),
              std::string::npos)
        << outcome.out;
    // "qos" is among the steps not tried here, unlike with a silent lobby: without an answer from
    // the redirector there is nowhere to send it.
    for (const auto& step : kSteps) {
        if (step != "redirector") {
            EXPECT_TRUE(says(lines, step, "NOT TRIED")) << step << ":\n" << outcome.out;
        }
    }
}

TEST(CheckProgram, ACertificateForAnotherNameDoesNotVerifyEvenWithItsCa) {
    const auto bind = check_address(52);
    // The CA is given below and the CN still holds the right address, so the subjectAltName is the
    // only thing that does not fit. A check that fell back on the CN would wrongly pass.
    TunnelledServer tunnelled(bind, "DNS:elsewhere.example");
    ASSERT_TRUE(tunnelled.ok) << (tunnelled.server ? tunnelled.server->process().err() : "no certificate");

    const auto outcome = run_check({bind.to_string(), "--tls", "--ca", tunnelled.ca().string(), "--timeout", "3"});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    EXPECT_NE(lines["redirector"].find(fmt::format("the certificate does not verify for {}", bind)), std::string::npos)
        << outcome.out;
    EXPECT_TRUE(says(lines, "handshake", "NOT TRIED")) << outcome.out;
}

// The server behind its tunnel, checked in the clear: the redirector step says to try --tls.
TEST(CheckProgram, AServerBehindItsTunnelCheckedInTheClearIsToldToTryTls) {
    const auto bind = check_address(53);
    TunnelledServer tunnelled(bind);
    ASSERT_TRUE(tunnelled.ok) << (tunnelled.server ? tunnelled.server->process().err() : "no certificate");

    const auto outcome = run_check({bind.to_string(), "--timeout", "3"});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    auto lines = step_lines(outcome.out);
    EXPECT_TRUE(says(lines, "redirector", "FAILED")) << outcome.out;
    // The leading "; " shows that the hint is added to the reason for the failure and does not
    // take its place.
    EXPECT_NE(lines["redirector"].find(fmt::format("; a TLS server answers on {}:21841: try --tls", bind)),
              std::string::npos)
        << outcome.out;
    EXPECT_TRUE(says(lines, "handshake", "NOT TRIED")) << outcome.out;
}

TEST(CheckProgram, UsageErrorsExitWithTwo) {
    // No server is started for these cases, so a check that went on to connect would end with 1
    // instead of 2. 70000 lies above 65535, the highest port there is, and missing.pem is looked
    // for in the new, empty directory that run_check makes.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "give the HOST"},
        {{"--json"}, "give the HOST"},
        {{"127.0.11.99", "--bogus", "1"}, "unknown option '--bogus'"},
        {{"127.0.11.99", "--timeout"}, "--timeout needs a value"},
        {{"127.0.11.99", "--timeout", "0"}, "bad time-out '0'"},
        {{"127.0.11.99", "--redirector-port", "70000"}, "bad port '70000'"},
        {{"127.0.11.99", "--ca", "ca.pem"}, "--tls-port and --ca go with --tls"},
        {{"127.0.11.99", "--account", "Checker"}, "--account needs the password on standard input"},
        // A mistyped --ca is the command line's fault: a monitor must not take it for a server down.
        {{"127.0.11.99", "--tls", "--ca", "missing.pem"}, "cannot read the CA file missing.pem: No such file or directory"},
    };
    for (const auto& [args, expected] : cases) {
        const auto outcome = run_check(args);
        EXPECT_EQ(outcome.status, 2) << expected;
        EXPECT_NE(outcome.err.find("valdrome-check: " + expected), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("usage: valdrome-check HOST"), std::string::npos) << outcome.err;
        // Standard output stays empty, so a script that reads the results does not mistake the
        // usage text for one.
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(CheckProgramUsage, HelpAndVersionGoToStandardOutput) {
    // Help that was asked for is a result and not an error: the same usage text goes to standard
    // output with status 0, where a usage error sends it to standard error with status 2.
    for (const std::string help : {"--help", "-h", "help"}) {
        const auto outcome = run_check({help});
        EXPECT_EQ(outcome.status, 0) << help;
        EXPECT_TRUE(outcome.out.starts_with("usage: valdrome-check HOST")) << outcome.out;
        EXPECT_EQ(outcome.err, "") << help;
    }
    const auto version = run_check({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match has to cover the whole output, so a second line or any extra word fails.
    // "valdrome-check 1.2.3" passes with or without a part in brackets after it, as long as a
    // newline ends it.
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(valdrome-check [0-9]+\.[0-9]+\.[0-9]+( \(.+\))?\n)")))
        << version.out;
    // The same version as the server's.
    const auto server = run_server({"--version"});
    // Only the program names are cut off. The number, any part in brackets and the newline must
    // all be equal.
    EXPECT_EQ(version.out.substr(std::string("valdrome-check ").size()),
              server.out.substr(std::string("valdrome-server ").size()));
}

}  // namespace

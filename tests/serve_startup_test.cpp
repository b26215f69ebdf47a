// The server as operators start it: the start-up lines, the ports it opens, the redirector that
// sends game clients on to the lobby, and the failures that stop start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "client/lobby_client.hpp"
#include "support/process.hpp"
#include "support/token_store_files.hpp"

using namespace testing_support;

namespace {

IpAddress address(std::uint8_t last) { return IpAddress::v4({127, 0, 2, last}); }

// A server started in its own directory on its own loopback address.
struct RunningServer {
    // Declared before the process, because members are destroyed in reverse order: the process
    // object goes first, while its working directory still exists.
    TempDir dir;
    std::unique_ptr<ServerProcess> process;

    explicit RunningServer(const IpAddress& bind, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"serve", "--bind", bind.to_string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ServerProcess>(args, dir.path());
    }
    bool ready() { return process->wait_for_out("listening tcp/", std::chrono::seconds(10)) &&
                          process->wait_for_out(":13505\n", std::chrono::seconds(10)) &&
                          process->wait_for_out("\nready: ", std::chrono::seconds(10)); }
};

// What --version says after the program's name.
std::string version_text() {
    const auto outcome = run_server({"--version"});
    const std::string prefix = "valdrome-server ";
    if (!outcome.out.starts_with(prefix) || !outcome.out.ends_with("\n")) {
        return "(--version said " + outcome.out + ")";
    }
    return outcome.out.substr(prefix.size(), outcome.out.size() - prefix.size() - 1);
}

// The whole start-up record of a server without TLS on `bind`, every line in its order: the
// three stores, the QoS and relay sockets, the three plain listeners, the buddy capture and the
// ready line.
std::string plain_startup_record(const std::string& bind) {
    return "control socket listening on control.sock (valdrome-server admin)\n"
           "0 accounts loaded from accounts.txt\n"
           "0 login tokens loaded from login-tokens.txt\n"
           "0 friend relations loaded from friends.txt\n"
           "0 bans loaded from bans.txt\n"
           "qos listening udp/" + bind + ":17553 and [17554, 17555]\n"
           "relay listening udp/" + bind + ":17560\n"
           "redirector listening tcp/" + bind + ":21841\n"
           "lobby listening tcp/" + bind + ":10901\n"
           "qos listening tcp/" + bind + ":17552\n"
           "listening tcp/" + bind + ":13505\n"
           "ready: 3 listeners up, valdrome-server " + version_text() + "\n";
}

TEST(ServeStartup, DefaultStartPrintsItsLinesInOrder) {
    RunningServer server(address(1));
    ASSERT_TRUE(server.ready()) << server.process->err();
    // Comparing the whole text, not searching in it, makes an extra, missing or reordered line
    // fail as well.
    EXPECT_EQ(server.process->out(), plain_startup_record("127.0.2.1"));
    // The loopback bind address gives no network warning.
    EXPECT_EQ(server.process->err(), "");
}

TEST(ServeStartup, RedirectorSendsClientsOnToTheLobby) {
    RunningServer server(address(2));
    ASSERT_TRUE(server.ready()) << server.process->err();
    const SocketAddress redirector{address(2), 21841};
    std::set<std::string> sessions;
    std::set<std::string> masks;
    // Two connections are enough to show that the session number and the mask are made anew for
    // each one: a repeated value would leave its set with one element.
    for (int i = 0; i < 2; ++i) {
        auto client = LobbyClient::connect(redirector, address(102));
        ASSERT_TRUE(client) << client.error().text;
        ASSERT_TRUE(client->announce_cipher());
        auto reply = client->directory();
        ASSERT_TRUE(reply) << client->end_reason();
        // Without --public-address the directory names the bind address itself.
        EXPECT_EQ(field_of(*reply, "ADDR"), "127.0.2.2");
        EXPECT_EQ(field_of(*reply, "PORT"), "10901");
        const auto session = field_of(*reply, "SESS");
        const auto mask = field_of(*reply, "MASK");
        ASSERT_TRUE(session && mask);
        EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9]+")));
        EXPECT_TRUE(std::regex_match(*mask, std::regex("[0-9a-f]{32}"))) << *mask;
        sessions.insert(*session);
        masks.insert(*mask);
    }
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(masks.size(), 2u);
}

TEST(ServeStartup, RedirectorRefusalsCloseTheConnectionWithTheirLine) {
    RunningServer server(address(3));
    ASSERT_TRUE(server.ready()) << server.process->err();
    const SocketAddress redirector{address(3), 21841};
    struct Case {
        std::vector<std::pair<Tag, std::string>> script;  // tag, body; the last one is refused
        std::string line;
    };
    // The zero byte belongs to the accepted value: the first case's opening announcement has it,
    // while the third case leaves it out and is refused for exactly that. It is appended
    // separately because building a string from a literal stops at the first zero.
    const std::string cipher = std::string("RC4+MD5-V2") + '\0';
    const Case cases[] = {
        {{{Tag("@tic"), cipher}, {Tag("@tic"), cipher}}, "@tic rejected: out of order"},
        {{{Tag("addr"), std::string(1, '\0')}}, "addr rejected: unknown command"},
        {{{Tag("@tic"), "RC4+MD5-V2"}}, "@tic rejected: invalid value in field cipher"},
    };
    for (const auto& c : cases) {
        auto client = LobbyClient::connect(redirector, address(103));
        ASSERT_TRUE(client);
        // The whole script is sent without waiting for answers in between, so the refusal shows
        // only in what follows: the closed connection and the server's line.
        for (const auto& [tag, body] : c.script) {
            client->send_body(tag, body);
        }
        EXPECT_TRUE(client->expect_closed()) << c.line;
        // The client is told nothing about the reason; the refusal is to be found in the server's
        // output alone.
        EXPECT_TRUE(client->received().empty()) << c.line;
        EXPECT_TRUE(server.process->wait_for_out("] " + c.line + "\n", std::chrono::seconds(5)))
            << c.line << "\n" << server.process->out();
    }
    // A second directory request after an answered one.
    auto client = LobbyClient::connect(redirector, address(103));
    ASSERT_TRUE(client);
    // No cipher was announced on this connection, so the announcement is optional before a
    // directory request.
    ASSERT_TRUE(client->directory());
    client->send(Tag("@dir"), dir_fields());
    EXPECT_TRUE(client->expect_closed());
    EXPECT_TRUE(server.process->wait_for_out("] @dir rejected: out of order\n", std::chrono::seconds(5)));
}

TEST(ServeStartup, PublicAddressIsHandedOut) {
    RunningServer server(address(4), {"--public-address", "192.0.2.7"});
    ASSERT_TRUE(server.ready()) << server.process->err();
    // The option adds a line ahead of the stores and leaves the listening lines on the bind
    // address; only what clients are told changes.
    EXPECT_EQ(server.process->out(),
              "handing out 192.0.2.7 as the server's address\n" + plain_startup_record("127.0.2.4"));
    EXPECT_EQ(server.process->err(), "");
    auto client = LobbyClient::connect(SocketAddress{address(4), 21841}, address(104));
    ASSERT_TRUE(client);
    auto reply = client->directory();
    ASSERT_TRUE(reply);
    EXPECT_EQ(field_of(*reply, "ADDR"), "192.0.2.7");
}

TEST(ServeStartup, ASecondServerOnTheSamePortsStopsAtTheFirstBind) {
    RunningServer first(address(5));
    ASSERT_TRUE(first.ready()) << first.process->err();
    TempDir dir;
    auto second = run_server({"serve", "--bind", "127.0.2.5"}, std::nullopt, dir.path());
    EXPECT_EQ(second.status, 1);
    // The bind error names the service, the protocol, the address and the port.
    EXPECT_TRUE(second.err.starts_with("valdrome-server: qos probes: udp 127.0.2.5:17553: Address already in use"))
        << second.err;
    // The stores were loaded, then the first bind failed: nothing after it was started.
    EXPECT_EQ(second.out.find("listening tcp"), std::string::npos) << second.out;
}

TEST(ServeStartup, ABadStateFileStopsStartUpBeforeAnyPortOpens) {
    TempDir dir;
    {
        std::ofstream(dir.path() / "accounts.txt") << "Racer 1 not-a-hash\n";
    }
    // Private, as the server writes it, so that the error is the first line.
    std::filesystem::permissions(dir.path() / "accounts.txt",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    auto outcome = run_server({"serve", "--bind", "127.0.2.6"}, std::nullopt, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("valdrome-server: accounts.txt: line 1: ")) << outcome.err;
    EXPECT_EQ(outcome.out.find("listening udp"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("listening tcp"), std::string::npos) << outcome.out;
    // The control socket is taken away again with the failed start.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "control.sock")));
}

// A ban ends the player's login tokens after its own file is written; when a crash came in
// between, the next start ends them, so that they cannot work again once the ban is over. A
// ban that has run out ends nothing.
TEST(ServeStartup, TheTokensOfABannedPlayerThatACrashLeftAreEndedAtStartUp) {
    TempDir dir;
    for (const char* name : {"Banned_One", "Lapsed_Two"}) {
        ASSERT_EQ(run_server({"add-account", name}, std::string("some-password-1\n"), dir.path()).status, 0);
    }
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string kept = fmt::format("{} 2 {}\n", std::string(64, 'b'), now + 86400);
    // Private, as the server writes them (it warns of state files that others may read).
    const auto write_private = [&](const char* name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        std::filesystem::permissions(dir.path() / name,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    };
    write_private("login-tokens.txt", fmt::format("{} 1 {}\n", std::string(64, 'a'), now + 86400) + kept);
    write_private("bans.txt", "1 100 never\n2 100 200 ran out\n");
    ServerProcess server({"serve", "--bind", address(8).to_string()}, dir.path());
    ASSERT_TRUE(server.wait_for_out(":13505\n")) << server.out() << server.err();
    EXPECT_NE(server.out().find("2 login tokens loaded from"), std::string::npos) << server.out();
    EXPECT_EQ(token_store_text(dir.path() / "login-tokens.txt"), kept);
    EXPECT_EQ(server.err(), "");
}

TEST(ServeStartup, BuddyPortIsCapturedWithoutTls) {
    RunningServer server(address(7));
    ASSERT_TRUE(server.ready()) << server.process->err();
    auto socket = connect_tcp(SocketAddress{address(7), 13505}, address(107));
    ASSERT_TRUE(socket);
    const std::string hello = "hello buddy";
    // Plain bytes go out with no TLS handshake before them, and the capture must show them as text
    // between bars.
    ASSERT_EQ(::send(socket->fd(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(server.process->wait_for_out("|hello buddy|", std::chrono::seconds(5))) << server.process->out();
}

}  // namespace

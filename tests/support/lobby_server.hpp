#pragma once
// A fixture for whole-program lobby tests: one server in its own directory on its own loopback
// address, with accounts and friend relations written before it starts, scripted clients that
// go through the redirector and the lobby, and a check at the end of every test that none of
// the secrets the test used (passwords, login tokens, session keys) shows in the server's
// standard output or error, neither as text nor inside a hex dump.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/datagrams.hpp"
#include "client/lobby_client.hpp"
#include "support/process.hpp"

namespace testing_support {

// 127.0.6.{last}: the range of the lobby's whole-program tests.
IpAddress test_address(std::uint8_t last);

// virtual_address and virtual_address_bytes, a player's address inside games, are the client
// library's (client/datagrams.hpp).

struct SeedAccount {
    std::string name;
    std::string password;
};

// Creates the accounts in the file with the server's own account store; their user IDs in order.
std::vector<std::uint32_t> seed_accounts(const std::filesystem::path& file, const std::vector<SeedAccount>& accounts);

// Every byte string that a hex dump in the text shows, one per dump (consecutive dump lines).
std::vector<std::string> hexdump_contents(std::string_view text);

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle);

// Secrets in every form in which a careless log could show them.
class SecretList {
public:
    void add_text(std::string label, std::string_view text);      // as typed or as sent
    void add_bytes(std::string label, std::span<const std::uint8_t> bytes);  // raw, and as hex
    void add_hex(std::string label, std::string_view hex);        // hex digits: also the raw bytes

    // The labels of the secrets that the output shows, directly or inside a hex dump.
    std::vector<std::string> shown_in(std::string_view output) const;
    std::size_t size() const { return forms_.size(); }

private:
    struct Form {
        std::string label;
        std::string bytes;
    };
    std::vector<Form> forms_;
};

// A player in the lobby: logged in by password with the persona picked.
struct LobbyPlayer {
    LobbyClient client;
    std::string name;     // as stored
    std::uint32_t id = 0; // from the "+who" after "pers"
    std::string relay;    // the RELAY ticket of the "pers" reply, 32 hex digits
};

class LobbyProgramTest : public ::testing::Test {
protected:
    // Starts `serve --bind 127.0.6.{last}` with the accounts (and friends file text) in place,
    // and waits until every listener is up. Check started() afterwards.
    void start(std::uint8_t last, const std::vector<SeedAccount>& accounts = {}, std::string_view friends = {},
               const std::vector<std::string>& extra = {});
    bool started() const { return started_; }
    void TearDown() override;

    const IpAddress& bind() const { return bind_; }
    SocketAddress lobby() const { return SocketAddress{bind_, 10901}; }
    SocketAddress redirector() const { return SocketAddress{bind_, 21841}; }
    ServerProcess& server() { return *process_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::uint32_t seeded_id(std::size_t index) const { return seeded_ids_.at(index); }

    std::expected<LobbyClient, IoError> connect(std::optional<IpAddress> from = std::nullopt);

    // The client's steps, with every secret they use or receive remembered for the final check.
    bool handshake(LobbyClient& client);
    std::optional<Packet> sign_up(LobbyClient& client, std::string_view name, std::string_view password);
    std::optional<Packet> log_in(LobbyClient& client, std::string_view name, std::string_view password);
    std::optional<Packet> log_in_with_token(LobbyClient& client, std::string_view token);
    std::optional<Packet> log_in_as_companion(LobbyClient& client, std::string_view owner_token, int player,
                                              std::optional<std::string_view> name = std::nullopt);
    // Connects, completes the handshake, logs in and picks the persona; nothing on any failure
    // (the failure is reported to gtest).
    std::optional<LobbyPlayer> enter(std::string_view name, std::string_view password,
                                     std::optional<IpAddress> from = std::nullopt);
    // For steps a test takes with the client itself.
    void remember_session_key(const LobbyClient& client);

    // Waits until the server's standard output (or error) holds `needle` at least `count` times.
    bool wait_for_out_count(std::string_view needle, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool wait_for_err_count(std::string_view needle, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void remember_token_of(const std::optional<Packet>& reply);

    TempDir dir_;
    IpAddress bind_;
    std::unique_ptr<ServerProcess> process_;
    std::vector<std::uint32_t> seeded_ids_;
    SecretList secrets_;
    bool started_ = false;
};

}  // namespace testing_support

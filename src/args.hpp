#pragma once
// The argument records of the three commands: plain values read by the command line and moved
// into the command that runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"

inline constexpr std::uint16_t kDefaultRedirectorPort = 21841;
inline constexpr std::uint16_t kDefaultLobbyPort = 10901;
inline constexpr std::uint16_t kDefaultTunnelPort = 21841;
inline constexpr std::uint16_t kDefaultWebPort = 443;
inline constexpr std::uint16_t kDefaultWebRedirectPort = 80;
inline constexpr std::string_view kDefaultNews = "communism will win";

inline IpAddress default_bind_address() { return IpAddress::v4({127, 0, 0, 1}); }

struct CaptureArgs {
    std::vector<std::uint16_t> tcp_ports;  // in the order given, duplicates kept
    std::vector<std::uint16_t> udp_ports;
    std::filesystem::path out = "captures";
    IpAddress bind = default_bind_address();  // IPv4 or IPv6
};

struct AddAccountArgs {
    std::string name;
    std::filesystem::path accounts = "accounts.txt";
};

struct TlsArgs {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::uint16_t port = kDefaultTunnelPort;
};

struct WebArgs {
    std::string origin;  // non-empty
    std::optional<std::filesystem::path> acme_webroot;
    std::optional<std::filesystem::path> web_sessions;
    std::optional<std::filesystem::path> push_subscriptions;
    std::optional<std::filesystem::path> vapid_key;
    std::optional<std::string> push_test_endpoint;
    std::uint16_t web_port = kDefaultWebPort;
    std::uint16_t redirect_port = kDefaultWebRedirectPort;
};

struct ServeArgs {
    std::filesystem::path accounts = "accounts.txt";
    std::string news = std::string(kDefaultNews);
    std::filesystem::path captures = "captures";
    std::optional<std::filesystem::path> login_tokens;
    std::optional<std::filesystem::path> friends;
    std::optional<std::filesystem::path> bans;
    std::optional<std::filesystem::path> relay_dump;
    std::optional<TlsArgs> tls;
    std::optional<WebArgs> web;
    IpAddress bind = default_bind_address();  // IPv4 only
    std::uint16_t redirector_port = kDefaultRedirectorPort;
    std::uint16_t lobby_port = kDefaultLobbyPort;
    std::optional<IpAddress> public_address;
    // --control-socket: absent means control.sock beside the accounts file, "none" none at all.
    std::optional<std::filesystem::path> control_socket;
    // Where GET /metrics is served; absent: nowhere.
    std::optional<SocketAddress> metrics;
    // Every console line starts with its time and level.
    bool log_timestamps = false;

    // The address clients are told to connect to.
    IpAddress handed_out() const { return public_address ? *public_address : bind; }
};

// The accounts path with its last component replaced by `name` (its directory kept).
inline std::filesystem::path beside_accounts(const std::filesystem::path& accounts, std::string_view name) {
    return accounts.parent_path() / name;
}

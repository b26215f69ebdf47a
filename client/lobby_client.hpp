#pragma once
// The project's game client: it frames packets, builds the field lists the game sends, scrambles
// passwords with the session key, and waits for replies with a bound. The whole-program tests,
// the load tools and valdrome-check all speak to the server through it, in the clear (connect)
// or over any Transport, such as TLS through the server's tunnel (over, tls_transport.hpp).
//
// Every helper that waits for a reply returns nothing when the reply does not come in time or
// the server closes the connection; closed() tells the two apart. Every packet received, also
// the ones a helper skipped over, is kept in received() in arrival order.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport.hpp"
#include "io_error.hpp"
#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "net.hpp"

namespace game_client {

using SessionKey = std::array<std::uint8_t, 16>;

// Long enough for a password hash on a loaded machine with sanitizers, short enough for a
// failing test to end well inside its time budget.
inline constexpr std::chrono::milliseconds kReplyWait{5000};

// The request field lists, in the order the game writes them. Tests that need a faulty request
// start from one of these and change it with replaced() or without().
Fields identity_fields();                                   // VERS SKU SLUS SDKVERS BUILDDATE
Fields dir_fields();                                        // "@dir"
Fields addr_fields(const SocketAddress& local);             // "addr": ADDR PORT
Fields skey_fields();                                       // "skey": the client's own SKEY
Fields news_fields(std::string_view name);                  // "news": NAME
Fields sele_fields();                                       // "sele"
// "acct" and password "auth"; `pass` is the value as sent (scrambled, percent-escaped).
Fields acct_fields(std::string_view name, std::string_view pass);
Fields password_auth_fields(std::string_view name, std::string_view pass);
Fields token_auth_fields(std::string_view token);           // "auth": TOKEN as sent
Fields pers_fields(std::string_view persona);               // "pers"
// The TOKEN of a companion login: the owner's 64 hex digits, "-", the player number and, when
// given, "-" and the desired name.
std::string companion_token(std::string_view owner_token, int player,
                            std::optional<std::string_view> name = std::nullopt);
// The PASS value the game sends: scrambled with the key, percent-escaped.
std::string pass_value(const SessionKey& key, std::string_view password, std::string_view padding = " ");

// A copy with the item's value replaced (appended when the key is absent), or with it removed.
Fields replaced(const Fields& fields, std::string_view key, std::string_view value);
Fields without(const Fields& fields, std::string_view key);

// The body of a packet as a field list (nothing when it is not one), and one field's value.
std::optional<Fields> fields_of(const Packet& packet);
std::optional<std::string> field_of(const Packet& packet, std::string_view key);
// One hexadecimal digit's value (either case), -1 for any other character.
int hex_digit(char c);
// A "$" and 32 hex digits as the 16 key bytes.
std::optional<SessionKey> parse_session_key(std::string_view dollar_hex);

class LobbyClient {
public:
    // Connects from `from` (port chosen by the system). Refused attempts are retried until
    // `wait_for_listener` has passed, so a test may connect while the server is starting.
    static std::expected<LobbyClient, IoError> connect(const SocketAddress& server, const IpAddress& from,
                                                       std::chrono::milliseconds wait_for_listener = kReplyWait);
    // A client over a transport already open: in the clear or through the TLS tunnel.
    static LobbyClient over(std::unique_ptr<Transport> transport);

    LobbyClient(LobbyClient&&) noexcept = default;
    LobbyClient& operator=(LobbyClient&&) noexcept = default;
    LobbyClient(const LobbyClient&) = delete;
    LobbyClient& operator=(const LobbyClient&) = delete;
    ~LobbyClient();  // wipes the session key

    SocketAddress local_address() const { return local_; }
    SocketAddress server_address() const { return server_; }
    // How long the request helpers wait for their reply (kReplyWait unless changed).
    void set_reply_wait(std::chrono::milliseconds wait) { reply_wait_ = wait; }
    // When on, every "~png" that arrives is answered with one at once, as an idle game client
    // does, and receiving passes it over (it is still kept in received()). Off unless set.
    void answer_keepalives(bool on) { answer_keepalives_ = on; }

    // Sending: false when the bytes could not be written (the server has gone).
    bool send(Tag tag, const Fields& fields, Tag code = kZeroCode);
    bool send_body(Tag tag, std::string_view body, Tag code = kZeroCode);  // the body as given
    bool send_wire(std::string_view bytes);                                // unframed bytes

    // The next packet of any tag, or nothing after the time-out or once the connection ended.
    std::optional<Packet> receive(std::chrono::milliseconds timeout = kReplyWait);
    // The next packet with this tag, passing over others (keepalives, pushes).
    std::optional<Packet> receive(Tag tag, std::chrono::milliseconds timeout = kReplyWait);
    // Sends the request and waits for a packet with the same tag.
    std::optional<Packet> request(Tag tag, const Fields& fields);

    // Whether the connection has ended: closed or reset by the server, or bytes that do not frame.
    bool closed() const { return !end_reason_.empty(); }
    // How it ended, for failure messages ("" while open).
    const std::string& end_reason() const { return end_reason_; }
    // Waits for the server to close the connection, keeping what arrives meanwhile.
    bool expect_closed(std::chrono::milliseconds timeout = kReplyWait);
    // Closes this end, as the game does when it leaves; receiving then returns nothing at once.
    void close();

    const std::vector<Packet>& received() const { return received_; }

    // For waiting on many clients at once (wait_for_any): whether a receive would find
    // something without waiting on the socket, and the descriptor to poll (-1 once closed).
    bool holds_unread() const;
    int descriptor() const;

    // The redirector: the cipher announcement (no reply) and the directory request.
    bool announce_cipher();
    std::optional<Packet> directory();

    // The handshake. "addr" carries this connection's own address and has no reply; "skey"
    // keeps the key of the reply for the password helpers below.
    bool send_addr();
    std::optional<SessionKey> request_session_key();
    std::optional<Packet> request_client_config();  // "news" NAME=client.cfg
    std::optional<Packet> request_news_item(int item);
    bool handshake();  // all three, in the game's order: addr, skey, news
    const std::optional<SessionKey>& session_key() const { return session_key_; }

    // Sign-up and the three logins; each returns the "acct" or "auth" reply. Passwords are
    // scrambled with the session key (sixteen zero bytes before "skey" was answered).
    std::optional<Packet> sign_up(std::string_view name, std::string_view password);
    std::optional<Packet> log_in(std::string_view name, std::string_view password);
    std::optional<Packet> log_in_with_token(std::string_view token);
    std::optional<Packet> log_in_as_companion(std::string_view owner_token, int player,
                                              std::optional<std::string_view> name = std::nullopt);
    // The "pers" reply; the "+who" that follows it is left for receive().
    std::optional<Packet> pick_persona(std::string_view persona);
    // Handshake, password login and the persona named like the account; false at the first
    // step that fails (a refused login included).
    bool enter_lobby(std::string_view name, std::string_view password);

private:
    explicit LobbyClient(std::unique_ptr<Transport> transport);
    SessionKey key_or_zero() const;
    void end(std::string reason);

    std::unique_ptr<Transport> transport_;  // null once closed
    SocketAddress local_;
    SocketAddress server_;
    std::chrono::milliseconds reply_wait_ = kReplyWait;
    FrameDecoder decoder_;
    std::vector<Packet> received_;
    std::string end_reason_;
    std::optional<SessionKey> session_key_;
    bool answer_keepalives_ = false;
};

// Many connections at once (a load tool's idle clients): waits at most `timeout` until at least
// one of the clients has bytes to read or has ended, and returns the indexes of those that have.
std::vector<std::size_t> wait_for_any(std::span<LobbyClient> clients, std::chrono::milliseconds timeout);

}  // namespace game_client

// The tests and load tools have always called these by the name of their support namespace.
namespace testing_support {
using namespace game_client;
}  // namespace testing_support

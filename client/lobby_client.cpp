/*
 * Talks to the lobby server as a game client: field lists become packets, packets become bytes on
 * the transport, and replies come back through one decoder. The request helpers all go through
 * request(), which sends and then receives until the same tag arrives, while receive() stores each
 * whole packet before it is handed on or skipped. The connection's state is the transport, dropped
 * by close(), and the end reason, set once when reading fails. Password logins depend on the key
 * stored from the "skey" reply, so the handshake has to precede them.
 */
#include "client/lobby_client.hpp"

#include <poll.h>

#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "client/password_scrambler.hpp"

namespace game_client {
namespace {

// Replies are small; a generous limit only guards against a runaway length header.
constexpr std::size_t kPacketLimit = 1 << 20;

constexpr FieldLimits kReadLimits{1024, 64, 1 << 16};

// What the client says about itself; the server checks the form of these and keeps none.
constexpr std::string_view kVers = "VALDROME/PS2 1.00";
constexpr std::string_view kSku = "PS2";
constexpr std::string_view kSlus = "SLUS-20999";
constexpr std::string_view kSdkVers = "3.1.0.0";
constexpr std::string_view kBuildDate = "Oct 12 2004";
constexpr std::string_view kMac = "$00041f8a2b3c";
constexpr std::string_view kClientKey = "$5ac3a9f0d7e21b4c6f8091a2b3c4d5e6";

}  // namespace

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

Fields identity_fields() {
    return Fields()
        .with("VERS", kVers)
        .with("SKU", kSku)
        .with("SLUS", kSlus)
        .with("SDKVERS", kSdkVers)
        .with("BUILDDATE", kBuildDate);
}

Fields dir_fields() { return identity_fields(); }

// The address is that of this end of the connection, so the list can only be built once the socket
// is connected.
Fields addr_fields(const SocketAddress& local) {
    return Fields().with("ADDR", local.ip.to_string()).with("PORT", std::uint64_t{local.port});
}

Fields skey_fields() { return Fields().with("SKEY", kClientKey); }

Fields news_fields(std::string_view name) { return Fields().with("NAME", name); }

Fields sele_fields() {
    return Fields()
        .with("INGAME", "0")
        .with("GAMES", "1")
        .with("ROOMS", "1")
        .with("USERS", "1")
        .with("MESGS", "1")
        .with("MESGTYPES", "PG")
        .with("STATS", "1");
}

Fields acct_fields(std::string_view name, std::string_view pass) {
    return identity_fields()
        .with("MAIL", "racer@example.com")
        .with("GEND", "M")
        .with("SPAM", "NN")
        .with("BORN", "19840229")
        .with("FROM", "US")
        .with("LANG", "EN")
        .with("LOGD", "0")
        .with("ENTL", "0")
        .with("NAME", name)
        .with("MAC", kMac)
        .with("PASS", pass);
}

Fields password_auth_fields(std::string_view name, std::string_view pass) {
    return identity_fields().with("NAME", name).with("MAC", kMac).with("PASS", pass);
}

Fields token_auth_fields(std::string_view token) { return identity_fields().with("MAC", kMac).with("TOKEN", token); }

Fields pers_fields(std::string_view persona) { return Fields().with("PERS", persona).with("MAC", kMac); }

std::string companion_token(std::string_view owner_token, int player, std::optional<std::string_view> name) {
    // Owner token T, player 2 and name "Ann" give "T-2-Ann"; without a name the result stops at
    // "T-2".
    std::string token = fmt::format("{}-{}", owner_token, player);
    if (name) {
        token += fmt::format("-{}", *name);
    }
    return token;
}

std::string pass_value(const SessionKey& key, std::string_view password, std::string_view padding) {
    // Escaping comes last so that it covers the scrambled bytes; the other way round, the
    // scrambler would take the escapes as part of the password.
    return percent_escape(scramble_password(key, password, padding));
}

// Rebuilds the list item by item, so the value changes in its old place and the order of the
// fields is kept. If the key occurs more than once, each occurrence gets the new value.
Fields replaced(const Fields& fields, std::string_view key, std::string_view value) {
    Fields copy;
    bool found = false;
    for (const auto& item : fields.items()) {
        if (item.key == key) {
            copy.with(key, value);
            found = true;
        } else {
            copy.with(item.key, item.value);
        }
    }
    if (!found) {
        copy.with(key, value);
    }
    return copy;
}

// Drops every item with the key; when there is none, the copy has the same items as the original.
Fields without(const Fields& fields, std::string_view key) {
    Fields copy;
    for (const auto& item : fields.items()) {
        if (item.key != key) {
            copy.with(item.key, item.value);
        }
    }
    return copy;
}

std::optional<Fields> fields_of(const Packet& packet) {
    auto fields = Fields::parse(packet.body, kReadLimits);
    if (!fields) {
        return std::nullopt;
    }
    return std::move(*fields);
}

// Nothing comes back both for a body that is not a field list and for a list without the key. The
// value is returned as a string of its own because the parsed list ends with this call.
std::optional<std::string> field_of(const Packet& packet, std::string_view key) {
    const auto fields = fields_of(packet);
    if (!fields) {
        return std::nullopt;
    }
    const auto value = fields->get(key);
    if (!value) {
        return std::nullopt;
    }
    return std::string(*value);
}

std::optional<SessionKey> parse_session_key(std::string_view dollar_hex) {
    SessionKey key{};
    // The size is compared first, so front() is not reached on an empty view. The required length
    // is 1 + 2 * 16 = 33.
    if (dollar_hex.size() != 1 + 2 * key.size() || dollar_hex.front() != '$') {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Byte i comes from characters 1 + 2i and 2 + 2i, the "$" being character 0. The last
        // byte, i = 15, reads 31 and 32, and a pair "5a" gives 5 * 16 + 10 = 90.
        const int high = hex_digit(dollar_hex[1 + 2 * i]);
        const int low = hex_digit(dollar_hex[2 + 2 * i]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

std::expected<LobbyClient, IoError> LobbyClient::connect(const SocketAddress& server, const IpAddress& from,
                                                         std::chrono::milliseconds wait_for_listener) {
    const auto deadline = std::chrono::steady_clock::now() + wait_for_listener;
    for (;;) {
        auto socket = connect_tcp(server, from);
        if (socket) {
            // The system picked the port during the connect, so the full local address is known
            // only now.
            auto local = socket->local_address();
            if (!local) {
                return std::unexpected(local.error());
            }
            return LobbyClient(plain_transport(std::move(*socket), *local, server));
        }
        // The deadline is looked at after an attempt, so even a wait of zero tries once. Any
        // connect error is retried until then, and the last one is returned.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(socket.error());
        }
        // The server may not be listening yet; there is nothing to wait on but time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LobbyClient LobbyClient::over(std::unique_ptr<Transport> transport) { return LobbyClient(std::move(transport)); }

// The transport must not be null. Both addresses are read from it once and kept, so they can still
// be asked for after close(). They are read through transport_, which therefore has to stay
// declared before them.
LobbyClient::LobbyClient(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)),
      local_(transport_->local_address()),
      server_(transport_->peer_address()),
      decoder_(kPacketLimit) {}

LobbyClient::~LobbyClient() {
    // Moving an optional array copies its bytes and leaves the source holding them, so a client
    // that was moved from wipes its copy here as well.
    if (session_key_) {
        OPENSSL_cleanse(session_key_->data(), session_key_->size());
    }
}

bool LobbyClient::send(Tag tag, const Fields& fields, Tag code) {
    const auto body = fields.encode();
    return send_body(tag, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), code);
}

bool LobbyClient::send_body(Tag tag, std::string_view body, Tag code) {
    const auto wire = encode(Packet{tag, code, std::vector<std::uint8_t>(body.begin(), body.end())});
    // A packet that cannot be encoded also gives false, with nothing written.
    if (!wire) {
        return false;
    }
    return send_wire(std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()));
}

bool LobbyClient::send_wire(std::string_view bytes) {
    if (!transport_) {
        return false;
    }
    return transport_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The first reason wins, so a later failure does not hide what ended the connection. closed()
// tests this string for emptiness, so a reason must never be empty.
void LobbyClient::end(std::string reason) {
    if (end_reason_.empty()) {
        end_reason_ = std::move(reason);
    }
}

std::optional<Packet> LobbyClient::receive(std::chrono::milliseconds timeout) {
    // One deadline covers the whole call; partial reads and answered keepalives do not start the
    // wait again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer;
    while (!closed() && transport_) {
        // Never more than the current packet still needs, so nothing of the next one is held.
        buffer.resize(decoder_.bytes_wanted());
        const ReadResult got = transport_->read(buffer, deadline);
        if (got.kind == ReadResult::Kind::TimedOut) {
            return std::nullopt;
        }
        if (got.kind == ReadResult::Kind::Failed) {
            end(fmt::format("connection failed: {}", got.error));
            return std::nullopt;
        }
        if (got.kind == ReadResult::Kind::Closed) {
            // An end between packets is an ordinary close, while one inside a packet means that
            // data was cut off.
            end(decoder_.holds_partial_packet() ? "closed inside a packet" : "closed by the server");
            return std::nullopt;
        }
        decoder_.append(std::span(buffer.data(), got.size));
        // When the packet is still incomplete, neither branch below applies and the loop reads on.
        auto result = decoder_.next_packet();
        if (auto* error = std::get_if<FrameError>(&result)) {
            end(fmt::format("framing error: {}", *error));
            return std::nullopt;
        }
        if (auto* packet = std::get_if<Packet>(&result)) {
            // Stored as a copy before anything else, so that received() also has the keepalives
            // and the packet moved out below.
            received_.push_back(*packet);
            if (answer_keepalives_ && packet->tag == Tag("~png")) {
                if (!send(Tag("~png"), Fields())) {
                    // Setting the reason makes closed() true, so the loop condition ends the call.
                    end("closed by the server");
                }
                continue;
            }
            return std::move(*packet);
        }
    }
    return std::nullopt;
}

std::optional<Packet> LobbyClient::receive(Tag tag, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms rather than none. Each packet passed over uses up
        // part of the same total time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto packet = receive(std::max(left, std::chrono::milliseconds(0)));
        if (!packet || packet->tag == tag) {
            return packet;
        }
    }
}

// Replies are matched by tag alone, so let one request finish before sending another with the same
// tag, such as two "news" requests.
std::optional<Packet> LobbyClient::request(Tag tag, const Fields& fields) {
    if (!send(tag, fields)) {
        return std::nullopt;
    }
    return receive(tag, reply_wait_);
}

bool LobbyClient::expect_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rounding up matters here too: a remainder cut to zero would turn the last fraction of a
    // millisecond into a busy loop. The packets returned are dropped because receive() has already
    // stored them.
    while (!closed() && transport_ && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        receive(left);
    }
    return closed();
}

// No end reason is set, so closed() stays false when this side leaves first. The null transport is
// what stops later sends and receives.
void LobbyClient::close() { transport_.reset(); }

// The decoder never holds a whole packet between receives: receive() reads no further than
// the packet it completes.
bool LobbyClient::holds_unread() const { return transport_ && transport_->holds_unread(); }

int LobbyClient::descriptor() const { return transport_ ? transport_->descriptor() : -1; }

std::vector<std::size_t> wait_for_any(std::span<LobbyClient> clients, std::chrono::milliseconds timeout) {
    std::vector<std::size_t> ready;
    std::vector<pollfd> watched;
    watched.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // These clients are ready without polling: bytes already held by a transport would not
        // make its socket readable. An ended or closed client is reported on every call, so a
        // caller that loops has to take it out of the span.
        if (clients[i].closed() || clients[i].descriptor() < 0 || clients[i].holds_unread()) {
            ready.push_back(i);
        }
        // One entry for each client, ready or not, keeps the positions in both lists equal, so the
        // index found after the poll is the client's own.
        watched.push_back(pollfd{clients[i].descriptor(), POLLIN, 0});  // a negative descriptor is passed over
    }
    // Returns at once, so a client with bytes only on its socket may be left out this time and
    // found by the next call.
    if (!ready.empty()) {
        return ready;
    }
    const int polled = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    for (std::size_t i = 0; polled > 0 && i < watched.size(); ++i) {
        // Any event counts, not only POLLIN, because poll also reports hang-ups and errors, which
        // the client has to read to learn that it ended.
        if (watched[i].revents != 0) {
            ready.push_back(i);
        }
    }
    return ready;
}

// The length is given because the body ends with a zero byte: ten characters and the zero make 11,
// and a view made from the literal alone would stop before it.
bool LobbyClient::announce_cipher() { return send_body(Tag("@tic"), std::string_view("RC4+MD5-V2\0", 11)); }

std::optional<Packet> LobbyClient::directory() { return request(Tag("@dir"), dir_fields()); }

bool LobbyClient::send_addr() { return send(Tag("addr"), addr_fields(local_)); }

std::optional<SessionKey> LobbyClient::request_session_key() {
    const auto reply = request(Tag("skey"), skey_fields());
    if (!reply) {
        return std::nullopt;
    }
    const auto value = field_of(*reply, "SKEY");
    if (!value) {
        return std::nullopt;
    }
    // A value that does not parse clears an earlier key, while a missing reply or field leaves
    // that key in place.
    session_key_ = parse_session_key(*value);
    return session_key_;
}

std::optional<Packet> LobbyClient::request_client_config() { return request(Tag("news"), news_fields("client.cfg")); }

std::optional<Packet> LobbyClient::request_news_item(int item) {
    return request(Tag("news"), news_fields(std::to_string(item)));
}

// The && chain stops at the first step that fails. The config step needs only a reply, whatever
// its code.
bool LobbyClient::handshake() { return send_addr() && request_session_key() && request_client_config(); }

SessionKey LobbyClient::key_or_zero() const { return session_key_.value_or(SessionKey{}); }

// A reply only means that the server answered; the caller reads its code to learn whether the
// account was accepted.
std::optional<Packet> LobbyClient::sign_up(std::string_view name, std::string_view password) {
    return request(Tag("acct"), acct_fields(name, pass_value(key_or_zero(), password)));
}

std::optional<Packet> LobbyClient::log_in(std::string_view name, std::string_view password) {
    return request(Tag("auth"), password_auth_fields(name, pass_value(key_or_zero(), password)));
}

std::optional<Packet> LobbyClient::log_in_with_token(std::string_view token) {
    return request(Tag("auth"), token_auth_fields(token));
}

std::optional<Packet> LobbyClient::log_in_as_companion(std::string_view owner_token, int player,
                                                       std::optional<std::string_view> name) {
    return request(Tag("auth"), token_auth_fields(companion_token(owner_token, player, name)));
}

std::optional<Packet> LobbyClient::pick_persona(std::string_view persona) {
    return request(Tag("pers"), pers_fields(persona));
}

bool LobbyClient::enter_lobby(std::string_view name, std::string_view password) {
    if (!handshake()) {
        return false;
    }
    // Comes after the handshake because the password is scrambled with the key stored there.
    const auto auth = log_in(name, password);
    // No reply and a reply with a non-zero code both count as a refusal, and no persona is then
    // asked for.
    if (!auth || !auth->code.is_zero()) {
        return false;
    }
    const auto pers = pick_persona(name);
    return pers && pers->code.is_zero();
}

}  // namespace game_client

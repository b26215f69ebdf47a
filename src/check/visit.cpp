/*
 * Plays the part of a game client and records how far it gets. Steps run in a fixed order, and
 * each one names the earlier steps it builds on, so one fault shows up once and what depends on it
 * is marked as not tried. The redirector yields the lobby's address, the logins yield a token, and
 * the persona picks yield the user IDs and tickets with which the relay is tested. All of this
 * passes from step to step through the members of one object. Failures travel as sentences meant
 * for the report, and one deadline per step bounds the waiting.
 */
#include "check/visit.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <functional>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "client/datagrams.hpp"
#include "client/lobby_client.hpp"
#include "client/tls_transport.hpp"
#include "qos/qos_service.hpp"
#include "random.hpp"
#include "relay.hpp"

namespace check {
namespace {

using namespace game_client;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often unanswered datagrams are sent again within a step.
constexpr milliseconds kResend{200};
// The probes carry the marks 1 to 4, and the step passes when each mark has been answered at least
// once.
constexpr std::size_t kProbes = 4;
// Stops a server that keeps sending from filling memory. The size is tested before a read of up to
// 1024 bytes, so a response can end up to 1023 bytes above this.
constexpr std::size_t kHttpLimit = 8192;

// OPENSSL_cleanse is used because a compiler may drop a plain overwrite of memory that is about to
// be released. It has to come before clear(), after which size() would be 0 and nothing would be
// overwritten.
void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Maps each byte to one of 36 characters by its remainder: byte 37 gives index 1, the letter b.
// The results are lower-case letters and digits, which serve as account name, password and relay
// payload alike.
std::string random_text(std::size_t length) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> bytes(length);
    if (!OsEntropy().fill(bytes)) {
        // Without the system's randomness a name still has to be tried; the clock will do.
        const auto ticks = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<std::uint8_t>(ticks >> (8 * (i % 8)));
        }
    }
    std::string text;
    for (const auto byte : bytes) {
        text += kAlphabet[byte % kAlphabet.size()];
    }
    return text;
}

// Takes an optional so that the result of a field or tag lookup can be passed straight in, with a
// missing one staying missing. The whole text must be a number that fits the type: "65536" is
// refused for a 16-bit port but accepted for a 32-bit ID. Zero is a valid result, so a caller that
// cannot use it must test for it.
template <typename Number>
std::optional<Number> number_of(std::optional<std::string> text) {
    if (!text) {
        return std::nullopt;
    }
    Number value{};
    const auto* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (text->empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return value;
}

// The text between <tag> and </tag>.
std::optional<std::string> xml_value(std::string_view xml, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    // A plain text search for the first match; an opening tag with attributes does not count.
    const auto start = xml.find(open);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    // The search starts behind the opening tag. For "<qosport>17502</qosport>" the opening tag is
    // 9 characters long and the closing one is found at 14, so 5 characters are cut out from
    // position 9.
    const auto end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(xml.substr(start + open.size(), end - start - open.size()));
}

// Whether a presence list ("Name,code,Name,code") shows the player with a non-zero code.
std::optional<std::uint32_t> presence_code(std::string_view list, std::string_view name) {
    // Each round takes one name and one code off the front. Looking for Bob in "Ann,0,Bob,2", the
    // first round reads Ann with 0 and goes on; the second reads Bob, finds no further comma,
    // takes the rest as the code and returns 2. A name with no comma after it ends the search, and
    // a code that is no number is passed over.
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view entry = list.substr(0, comma);
        list.remove_prefix(comma + 1);
        const auto next = list.find(',');
        const std::string code(list.substr(0, next));
        list.remove_prefix(next == std::string_view::npos ? list.size() : next + 1);
        const auto value = number_of<std::uint32_t>(code);
        if (entry == name && value && *value != 0) {
            return value;
        }
    }
    return std::nullopt;
}

using StepBody = std::function<std::expected<std::string, std::string>()>;

// Holds what one visit learns on its way. The options are kept by reference and must outlive the
// object, and run() moves the report out, so an object serves for one run. It cannot be copied,
// which would duplicate the password and the token.
class Visit {
public:
    Visit(const CheckOptions& options, std::optional<std::string> password)
        : options_(options), password_(std::move(password).value_or("")) {}
    // Covers the visits that end early: a password whose login step was not reached, and a token
    // that was handed out but not used up.
    ~Visit() {
        wipe(password_);
        wipe(token_);
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    Report run() {
        const auto start = SteadyClock::now();
        report_.host = options_.host;
        // The names double as keys: a later step finds its needs by comparing these texts with the
        // steps already recorded. A renamed step, or one moved behind a step that needs it, leaves
        // its dependents marked as not tried.
        step("redirector", {}, [this] { return redirector(); });
        step("handshake", {"redirector"}, [this] { return first_handshake(); });
        // A new account has to exist before the login, so login then depends on sign-up. With a
        // given account there is no sign-up entry in the report at all, and a need for it could
        // not be met.
        if (!options_.account) {
            step("sign-up", {"handshake"}, [this] { return sign_up(); });
            step("login", {"sign-up"}, [this] { return log_in(); });
        } else {
            step("login", {"handshake"}, [this] { return log_in(); });
        }
        step("token login", {"login"}, [this] { return token_login(); });
        step("persona", {"token login"}, [this] { return persona(); });
        step("game", {"persona"}, [this] { return game(); });
        step("presence", {"game"}, [this] { return presence(); });
        // Needs only the lobby's address, which the redirector step supplies, so it still gives a
        // result when the lobby itself refuses the visit.
        step("qos", {"redirector"}, [this] { return qos(); });
        // Depends on the game rather than on presence: the tickets and user IDs come from the
        // persona picks, and a failed friend request says nothing about the relay.
        step("relay", {"game"}, [this] { return relay(); });
        // Both players stay connected until the relay step is over. Closing them here, before the
        // clock is read, counts it into the total time.
        owner_.reset();
        second_.reset();
        report_.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
        // A member is not moved on return by itself; without std::move the report would be copied.
        return std::move(report_);
    }

private:
    // ---- step machinery

    void step(std::string name, std::vector<std::string_view> needs, const StepBody& body) {
        StepResult result{std::move(name), StepResult::Outcome::NotTried, "", milliseconds(0)};
        // A need that was itself not tried counts as not met, so a failure runs down the chain:
        // after a failed handshake, sign-up says "needs handshake" and login says "needs sign-up".
        // The first unmet need is the one reported.
        for (const auto need : needs) {
            const auto found = std::ranges::find_if(report_.steps, [&](const StepResult& s) { return s.name == need; });
            if (found == report_.steps.end() || found->outcome != StepResult::Outcome::Passed) {
                result.detail = fmt::format("needs {}", need);
                report_.steps.push_back(std::move(result));
                return;
            }
        }
        const auto start = SteadyClock::now();
        // Set once for the whole step. The connections and replies inside the body draw on this
        // one allowance instead of getting a full time-out each.
        deadline_ = start + options_.timeout;
        std::expected<std::string, std::string> outcome = std::unexpected("internal fault");
        // An exception becomes a failed step, so the results so far are kept and steps that do not
        // depend on it can still run.
        try {
            outcome = body();
        } catch (const std::exception& fault) {
            outcome = std::unexpected(fmt::format("internal fault: {}", fault.what()));
        }
        result.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
        result.outcome = outcome ? StepResult::Outcome::Passed : StepResult::Outcome::Failed;
        result.detail = outcome ? *outcome : outcome.error();
        report_.steps.push_back(std::move(result));
    }

    // Rounded up and held at 1 ms or more, so callers get a positive wait even when the time is
    // used up: 0.3 ms left gives 1, and so does a deadline that passed 50 ms ago. A step past its
    // deadline therefore ends at its next short wait.
    milliseconds left() const {
        const auto rest = std::chrono::ceil<milliseconds>(deadline_ - SteadyClock::now());
        return std::max(rest, milliseconds(1));
    }

    // Names the time allowed for the step, not what was left of it when the wait began.
    std::string within() const { return fmt::format("within {} s", options_.timeout.count()); }

    // ---- connections

    // HOST:PORT as given, and the address the name stood for, so that a failure shows where the
    // check went: "localhost:21841 (127.0.0.1)".
    std::string host_at(std::uint16_t port) const {
        // The address is left out before the name has been looked up, and when the user gave an
        // address in the first place, where it would appear twice.
        if (!host_ip_ || IpAddress::parse_v4(options_.host)) {
            return fmt::format("{}:{}", options_.host, port);
        }
        return fmt::format("{}:{} ({})", options_.host, port, *host_ip_);
    }

    std::string where(std::string_view service, const SocketAddress& plain, std::uint16_t inner) const {
        // Behind the tunnel the address that was dialled is the same for the services, so the
        // inner port is what tells them apart.
        if (options_.tls) {
            return fmt::format("the {} (port {}) behind the tunnel at {}", service, inner, host_at(options_.tls_port));
        }
        // Shows the name the user typed when the target is the host's own redirector address.
        // Other targets, such as a lobby on another machine, were learnt from the server and are
        // shown as bare addresses.
        if (host_ip_ && plain == SocketAddress{*host_ip_, options_.redirector_port}) {
            return fmt::format("the {} at {}", service, host_at(plain.port));
        }
        return fmt::format("the {} at {}", service, plain);
    }

    // The name looked up once, within the step's time.
    std::expected<IpAddress, std::string> host_address() {
        // A successful lookup is kept for the rest of the visit, so later steps spend no time on
        // it and stay with the same machine even if the name stands for several. A failed lookup
        // is not kept.
        if (!host_ip_) {
            auto resolved = resolve_ipv4_within(options_.host, left());
            if (!resolved) {
                return std::unexpected(resolved.error());
            }
            host_ip_ = *resolved;
        }
        return *host_ip_;
    }

    std::expected<std::unique_ptr<Transport>, std::string> open_transport(std::string_view service,
                                                                         const SocketAddress& plain,
                                                                         std::uint16_t inner) {
        // Resolved even when a plain address will be dialled, because the tunnel target and the
        // wording of where() both rest on host_ip_.
        auto host = host_address();
        if (!host) {
            return std::unexpected(host.error());
        }
        // With --tls the connection goes to the tunnel port on HOST whatever plain says; the
        // service is then chosen by the inner port handed to open_tunnel.
        const SocketAddress dial = options_.tls ? SocketAddress{*host, options_.tls_port} : plain;
        const std::string dialled =
            options_.tls ? fmt::format("the TLS tunnel at {}", host_at(options_.tls_port)) : where(service, plain, inner);
        auto socket = connect_tcp_within(dial, left());
        if (!socket) {
            if (socket.error().kind == IoKind::TimedOut) {
                return std::unexpected(fmt::format("{} did not accept a connection {}", dialled, within()));
            }
            return std::unexpected(fmt::format("{} cannot be reached: {}", dialled, socket.error().text));
        }
        if (!options_.tls) {
            // Read before the socket is moved into the transport, since it can no longer be asked
            // afterwards.
            auto local = socket->local_address();
            if (!local) {
                return std::unexpected(local.error().text);
            }
            return plain_transport(std::move(*socket), *local, plain);
        }
        auto tunnel = open_tunnel(std::move(*socket), TlsOptions{options_.host, options_.ca, left()}, inner);
        if (!tunnel) {
            return std::unexpected(fmt::format("{}: {}", dialled, tunnel.error().text));
        }
        return std::move(*tunnel);
    }

    std::expected<LobbyClient, std::string> open_client(std::string_view service, const SocketAddress& plain,
                                                        std::uint16_t inner) {
        auto transport = open_transport(service, plain, inner);
        if (!transport) {
            return std::unexpected(transport.error());
        }
        return LobbyClient::over(std::move(*transport));
    }

    // Why a reply did not come, in words.
    std::string silence(const LobbyClient& client, std::string_view who, std::string_view what) const {
        const std::string& reason = client.end_reason();
        // A connection that is still open means that the wait ran out, so there is no end reason
        // to look at. The branches below sort a closed one by the text of end_reason(), so they
        // must match the wording of the lobby client; a reason they do not know goes into the last
        // sentence as it is.
        if (!client.closed()) {
            return fmt::format("{} did not answer {} {}", who, what, within());
        }
        if (reason.starts_with("framing error")) {
            return fmt::format("{} answered {} with bytes that are not lobby packets ({})", who, what, reason);
        }
        if (reason == "closed inside a packet") {
            return fmt::format("{} closed the connection in the middle of a packet during {}", who, what);
        }
        if (reason == "closed by the server") {
            return fmt::format("{} closed the connection instead of answering {}", who, what);
        }
        return fmt::format("{} broke off {}: {}", who, what, reason);
    }

    // Makes sense only after the redirector step has filled lobby_; the steps that use it depend
    // on that one directly or through others.
    std::string lobby_where() const { return where("lobby", lobby_, lobby_.port); }

    // A new lobby connection through the handshake.
    std::expected<LobbyClient, std::string> lobby_client() {
        auto client = open_client("lobby", lobby_, lobby_.port);
        if (!client) {
            return std::unexpected(client.error());
        }
        // The wait is set anew before each request because the allowance shrinks. If connecting
        // took 2 of 5 seconds, the first reply gets 3 seconds, and the next one whatever remains
        // then.
        client->set_reply_wait(left());
        if (!client->send_addr()) {
            return std::unexpected(silence(*client, lobby_where(), "the handshake"));
        }
        client->set_reply_wait(left());
        if (!client->request_session_key()) {
            // The failed request alone does not tell a server that kept silent from one whose
            // answer was of no use. A "skey" packet among those received shows that it did answer.
            const bool replied = std::ranges::any_of(client->received(), [](const Packet& p) { return p.tag == Tag("skey"); });
            if (replied) {
                return std::unexpected(fmt::format("{} answered the handshake without a usable session key", lobby_where()));
            }
            return std::unexpected(silence(*client, lobby_where(), "the handshake"));
        }
        client->set_reply_wait(left());
        if (!client->request_client_config()) {
            return std::unexpected(silence(*client, lobby_where(), "the handshake"));
        }
        return client;
    }

    // ---- the steps

    std::expected<std::string, std::string> redirector() {
        auto host = host_address();
        if (!host) {
            return std::unexpected(host.error());
        }
        const SocketAddress at{*host, options_.redirector_port};
        const std::string who = where("redirector", at, options_.redirector_port);
        auto client = open_client("redirector", at, options_.redirector_port);
        if (!client) {
            return std::unexpected(client.error());
        }
        client->set_reply_wait(left());
        if (!client->announce_cipher()) {
            return std::unexpected(with_tls_hint(silence(*client, who, "the directory request"), at));
        }
        const auto dir = client->directory();
        if (!dir) {
            return std::unexpected(with_tls_hint(silence(*client, who, "the directory request"), at));
        }
        // The address comes from the server's reply, so both fields are checked before anything is
        // dialled. A missing PORT, one above 65535 and a zero are refused alike.
        const auto address = IpAddress::parse_v4(field_of(*dir, "ADDR").value_or(""));
        const auto port = number_of<std::uint16_t>(field_of(*dir, "PORT"));
        if (!address || !port || *port == 0) {
            return std::unexpected(fmt::format("{} answered \"@dir\" without a usable ADDR and PORT", who));
        }
        // The later steps take their target from here: the lobby connections use address and port,
        // QoS and relay the address with ports of their own.
        lobby_ = SocketAddress{*address, *port};
        return fmt::format("sends games on to the lobby at {}", lobby_);
    }

    // A check in the clear that meets a server behind its tunnel gets a reset or an alert where
    // the redirector should answer: a TLS handshake on the same port tells the two apart.
    std::string with_tls_hint(std::string failure, const SocketAddress& at) {
        // A check that already uses TLS has nothing to be hinted at, so the failure goes back as
        // it came.
        if (options_.tls) {
            return failure;
        }
        // Needs a connection of its own, as the first one has already carried clear bytes. If the
        // redirector request used up the step's time, left() still allows a short attempt.
        auto socket = connect_tcp_within(at, left());
        if (!socket) {
            return failure;
        }
        auto tunnel = open_tunnel(std::move(*socket), TlsOptions{options_.host, std::nullopt, left()}, at.port);
        // No CA is given here, so a TLS server may well fail on its certificate. That still proves
        // that it speaks TLS, which is all the hint claims; other errors leave the failure text as
        // it was.
        if (!tunnel && !tunnel.error().certificate) {
            return failure;
        }
        return fmt::format("{}; a TLS server answers on {}: try --tls", failure, host_at(at.port));
    }

    std::expected<std::string, std::string> first_handshake() {
        auto client = lobby_client();
        if (!client) {
            return std::unexpected(client.error());
        }
        // Kept open on purpose: the sign-up and the password login continue on this same
        // connection.
        first_.emplace(std::move(*client));
        return std::string("addr, skey and news answered; session key received");
    }

    std::expected<std::string, std::string> sign_up() {
        // Makes a name of 13 characters. Name and password stay in the members because log_in()
        // uses them right after, just as it would use a given account.
        name_ = "chk" + random_text(10);
        password_ = random_text(20);
        first_->set_reply_wait(left());
        const auto reply = first_->sign_up(name_, password_);
        if (!reply) {
            auto text = silence(*first_, lobby_where(), "the sign-up");
            // The explanation is added only when the lobby closed the connection; a reply that is
            // merely late has other causes.
            if (first_->closed()) {
                text += " (the lobby closes on a refused sign-up, for one when this address has signed up too often)";
            }
            return std::unexpected(text);
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(fmt::format("the lobby refused to sign up {} (code {})", name_, reply->code.to_string()));
        }
        return fmt::format("throw-away account {} created", name_);
    }

    std::expected<std::string, std::string> log_in() {
        // Without --account, sign_up() has already set the name and the password.
        if (options_.account) {
            name_ = *options_.account;
        }
        first_->set_reply_wait(left());
        std::optional<Packet> reply;
        // Caught here so that a password that cannot be encoded is reported as such. Left to
        // step(), it would read as an internal fault.
        try {
            reply = first_->log_in(name_, password_);
        } catch (const std::invalid_argument& refused) {
            wipe(password_);
            return std::unexpected(fmt::format("the password cannot be sent the way the game sends it: {}", refused.what()));
        }
        // No later step needs the password, because the visit goes on with the token. The branch
        // above wipes it too, so it is gone however the login turns out.
        wipe(password_);
        if (!reply) {
            return std::unexpected(silence(*first_, lobby_where(), "the login"));
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(fmt::format(
                "the lobby refused the login of {}: wrong name or password, or too many failed attempts (code {})",
                name_, reply->code.to_string()));
        }
        token_ = field_of(*reply, "TOKEN").value_or("");
        // The lobby's spelling of the name replaces the typed one. The persona pick sends it, and
        // the presence step compares names exactly, so a difference in case would matter there.
        name_ = field_of(*reply, "NAME").value_or(name_);
        first_.reset();  // as the game does: the next visit comes back with the token
        // A missing TOKEN was turned into empty text above and fails this test as well, so the
        // next step starts with a token of full length.
        if (token_.size() != 64) {
            return std::unexpected(fmt::format("the lobby let {} in but handed out no login token", name_));
        }
        return fmt::format("logged in as {}; a login token was handed out", name_);
    }

    std::expected<std::string, std::string> token_login() {
        // Goes through the whole handshake on a new connection, since the token has to work
        // without anything the first connection left behind.
        auto client = lobby_client();
        if (!client) {
            return std::unexpected(client.error());
        }
        owner_.emplace(std::move(*client));
        owner_->set_reply_wait(left());
        const auto reply = owner_->log_in_with_token(token_);
        // Wiped as soon as it has been sent. The member is filled again below with the fresh
        // token, which second_player() needs to log in the companion.
        wipe(token_);
        if (!reply) {
            return std::unexpected(silence(*owner_, lobby_where(), "the token login"));
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(
                fmt::format("the lobby refused the login token it had just handed out (code {})", reply->code.to_string()));
        }
        token_ = field_of(*reply, "TOKEN").value_or("");
        if (token_.size() != 64) {
            return std::unexpected("the token login was let in but no fresh token was handed out");
        }
        return std::string("logged in again with that token; a fresh one was handed out");
    }

    // The persona pick on a logged-in connection: the relay ticket and the user ID.
    std::expected<std::pair<game_client::Ticket, std::uint32_t>, std::string> pick(LobbyClient& client, std::string_view persona) {
        // Serves both players, so it works on the connection it is given and returns its results
        // instead of setting members.
        client.set_reply_wait(left());
        const auto reply = client.pick_persona(persona);
        if (!reply) {
            return std::unexpected(silence(client, lobby_where(), "the persona pick"));
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(fmt::format("the lobby refused the persona {} (code {})", persona, reply->code.to_string()));
        }
        const auto ticket = parse_ticket(field_of(*reply, "RELAY").value_or(""));
        if (!ticket) {
            return std::unexpected("the persona reply carries no relay ticket");
        }
        // The user ID is not in the persona reply itself; it comes in a separate "+who" packet, in
        // the field I.
        const auto who = client.receive(Tag("+who"), left());
        const auto id = who ? number_of<std::uint32_t>(field_of(*who, "I")) : std::nullopt;
        if (!id) {
            return std::unexpected(who ? std::string("the \"+who\" after the persona pick names no user")
                                       : silence(client, lobby_where(), "the persona pick with \"+who\""));
        }
        return std::pair{*ticket, *id};
    }

    std::expected<std::string, std::string> persona() {
        auto picked = pick(*owner_, name_);
        if (!picked) {
            return std::unexpected(picked.error());
        }
        // The relay step needs both: the ticket to send as this player, and the ID as the virtual
        // address that the other player sends to.
        std::tie(owner_ticket_, owner_id_) = *picked;
        return fmt::format("{} is user {} (game address {}) with a relay ticket", name_, owner_id_,
                           virtual_address(owner_id_));
    }

    // The reply to a game request, then its "+who", which names the game.
    std::expected<std::uint32_t, std::string> game_reply(LobbyClient& client, Tag tag, std::string_view what) {
        client.set_reply_wait(left());
        // The request has already been sent by the caller; this only collects the two packets that
        // follow it. A good code alone does not pass, because game() must compare the numbers of
        // the games.
        const auto reply = client.receive(tag, left());
        if (!reply) {
            return std::unexpected(silence(client, lobby_where(), what));
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(fmt::format("the lobby refused {} (code {})", what, reply->code.to_string()));
        }
        const auto who = client.receive(Tag("+who"), left());
        const auto game = who ? number_of<std::uint32_t>(field_of(*who, "G")) : std::nullopt;
        if (!game) {
            return std::unexpected(fmt::format("the lobby accepted {} but named no game", what));
        }
        return *game;
    }

    std::expected<std::string, std::string> second_player() {
        auto client = lobby_client();
        if (!client) {
            return std::unexpected(client.error());
        }
        second_.emplace(std::move(*client));
        second_->set_reply_wait(left());
        // Logs in with the fresh token from token_login(), so both players belong to the one
        // account and no second password is needed.
        const auto reply = second_->log_in_as_companion(token_, 2);
        if (!reply) {
            return std::unexpected(silence(*second_, lobby_where(), "the second player's login"));
        }
        if (!reply->code.is_zero()) {
            return std::unexpected(fmt::format("the lobby refused a second player on {}'s token (code {})", name_,
                                               reply->code.to_string()));
        }
        second_name_ = field_of(*reply, "NAME").value_or("");
        auto picked = pick(*second_, second_name_);
        if (!picked) {
            return std::unexpected(fmt::format("the second player: {}", picked.error()));
        }
        std::tie(second_ticket_, second_id_) = *picked;
        // There is nothing to report on success. The type matches that of game(), which can hand a
        // failure on unchanged.
        return std::string();
    }

    std::expected<std::string, std::string> game() {
        // The second player is logged in and has a persona before the game exists, so the quick
        // match can follow the creation directly.
        if (auto second = second_player(); !second) {
            return second;
        }
        // Room for the host and one more: nobody else can join after our second player.
        const Fields settings =
            Fields().with("NAME", "valdrome-check").with("MINSIZE", "2").with("MAXSIZE", "3").with("PRIV", "0");
        if (!owner_->send(Tag("gpsc"), settings)) {
            return std::unexpected(silence(*owner_, lobby_where(), "the game creation"));
        }
        // The game number must be in hand before the quick match is sent: it shows that there is a
        // game to find, and it is what the match is compared with.
        const auto created = game_reply(*owner_, Tag("gpsc"), "the game creation");
        if (!created) {
            return std::unexpected(created.error());
        }
        if (!second_->send(Tag("gqwk"), Fields())) {
            return std::unexpected(silence(*second_, lobby_where(), "the quick match"));
        }
        const auto joined = game_reply(*second_, Tag("gqwk"), "the quick match");
        if (!joined) {
            return std::unexpected(joined.error());
        }
        // Quick match may choose any open game, so being let into one proves little. If the
        // creation gave 7 and the match gave 5, the companion has landed among strangers and
        // leaves at once, without waiting for a reply.
        if (*joined != *created) {
            second_->send(Tag("glea"), Fields());
            return std::unexpected(fmt::format(
                "quick match put {} into game {}, not into our game {}: another open game came first (left it again)",
                second_name_, *joined, *created));
        }
        return fmt::format("game {} created by {}; {} found it by quick match", *created, name_, second_name_);
    }

    std::expected<std::string, std::string> presence() {
        owner_->set_reply_wait(left());
        const auto asked = owner_->request(Tag("fupd"), Fields().with("TAG", "F").with("ADD", second_name_));
        // A missing reply and a refusal call for different words, which is why the error text
        // tests the pointer again.
        if (!asked || !asked->code.is_zero()) {
            return std::unexpected(asked ? fmt::format("the lobby refused {}'s friend request (code {})", name_,
                                                       asked->code.to_string())
                                         : silence(*owner_, lobby_where(), "the friend request"));
        }
        second_->set_reply_wait(left());
        // The companion has to accept before the presence changes, so that the two are friends
        // when the push is due.
        const auto accepted = second_->request(Tag("fflu"), Fields().with("TAG", "F").with("ACPT", name_));
        if (!accepted || !accepted->code.is_zero()) {
            return std::unexpected(accepted ? fmt::format("the lobby refused {}'s acceptance (code {})", second_name_,
                                                          accepted->code.to_string())
                                            : silence(*second_, lobby_where(), "the friend acceptance"));
        }
        owner_->set_reply_wait(left());
        const auto set = owner_->request(Tag("fupr"), Fields().with("PRES", "1").with("JOIN", "0"));
        if (!set) {
            return std::unexpected(silence(*owner_, lobby_where(), "the presence change"));
        }
        // Other pushes with the same tag may arrive first, so the loop reads on until one shows
        // the player online. Each wait is cut from the same deadline, so a stream of unrelated
        // pushes cannot prolong the step.
        for (;;) {
            const auto push = second_->receive(Tag("+fup"), left());
            if (!push) {
                if (second_->closed()) {
                    return std::unexpected(silence(*second_, lobby_where(), "with the presence push"));
                }
                return std::unexpected(fmt::format("{} got no presence push from {} {}", second_name_, name_, within()));
            }
            // A push without the field is passed over too, since an empty optional differs from
            // the text.
            if (field_of(*push, "FLUP") != "0") {
                continue;
            }
            if (const auto code = presence_code(field_of(*push, "PRES").value_or(""), name_)) {
                return fmt::format("{} saw {} online (status {}) by a presence push", second_name_, name_, *code);
            }
        }
    }

    // One HTTP GET through the transport; the whole response.
    std::expected<std::string, std::string> http_get(Transport& transport, std::string_view who, std::string_view target) {
        // "Connection: close" asks the server to end the connection after the response, and that
        // end is what stops the read loop; the length is not taken from the headers.
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, options_.host);
        if (!transport.write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
            return std::unexpected(fmt::format("{} closed the connection before it took the request", who));
        }
        std::string response;
        std::array<std::uint8_t, 1024> buffer{};
        while (response.size() < kHttpLimit) {
            // Takes the deadline as a point in time, so many small reads together cannot last
            // longer than the step.
            const auto got = transport.read(buffer, deadline_);
            if (got.kind == ReadResult::Kind::Data) {
                response.append(reinterpret_cast<const char*>(buffer.data()), got.size);
                continue;
            }
            if (got.kind == ReadResult::Kind::TimedOut) {
                return std::unexpected(fmt::format("{} did not answer GET {} {}", who, target, within()));
            }
            if (got.kind == ReadResult::Kind::Failed) {
                return std::unexpected(fmt::format("{} broke off GET {}: {}", who, target, got.error));
            }
            break;
        }
        return response;
    }

    std::expected<std::string, std::string> qos() {
        // QoS is expected on the machine the redirector named, which need not be HOST.
        const SocketAddress http{lobby_.ip, qos::kQosHttpPort};
        const std::string who = where("QoS HTTP service", http, qos::kQosHttpPort);
        auto transport = open_transport("QoS HTTP service", http, qos::kQosHttpPort);
        if (!transport) {
            return std::unexpected(transport.error());
        }
        const auto response = http_get(**transport, who, "/qos/qos?vers=1&qtyp=1");
        if (!response) {
            return std::unexpected(response.error());
        }
        const std::string_view text(*response);
        if (!text.starts_with("HTTP/1.1 200 ") && !text.starts_with("HTTP/1.0 200 ")) {
            // Quotes the first line, at most 60 characters of it. "HTTP/1.1 404 Not Found" has its
            // carriage return at 22 and is shown whole; without one, find() gives npos and the 60
            // applies.
            const std::string_view line = text.substr(0, std::min(text.find('\r'), std::size_t{60}));
            return std::unexpected(fmt::format("{} answered GET /qos/qos with \"{}\" instead of 200 OK", who,
                                               line.empty() ? "nothing" : line));
        }
        const auto id = number_of<std::uint32_t>(xml_value(text, "requestid"));
        const auto secret = number_of<std::uint32_t>(xml_value(text, "reqsecret"));
        const auto port = number_of<std::uint16_t>(xml_value(text, "qosport"));
        if (!id || !secret || !port) {
            return std::unexpected(fmt::format("{} answered GET /qos/qos without a request ID, secret and port", who));
        }
        // The probes run inside the same step, so they have what the HTTP request left of its
        // time.
        return probe(SocketAddress{lobby_.ip, *port}, *id, *secret);
    }

    std::expected<std::string, std::string> probe(const SocketAddress& at, std::uint32_t id, std::uint32_t secret) {
        auto udp = UdpEndpoint::open(at);
        if (!udp) {
            return std::unexpected(fmt::format("cannot send to the QoS probe port {}: {}", at, udp.error().text));
        }
        std::vector<bool> answered(kProbes, false);
        std::optional<SocketAddress> seen;
        // Due at once, so the first round goes out without waiting; later rounds follow every 200
        // ms.
        auto next_send = SteadyClock::now();
        // Counts marks rather than datagrams, so an answer that arrives twice does not stand in
        // for a missing one.
        while (std::ranges::count(answered, true) < static_cast<std::ptrdiff_t>(kProbes)) {
            if (SteadyClock::now() >= deadline_) {
                const auto count = std::ranges::count(answered, true);
                return std::unexpected(fmt::format("the QoS probe port {} answered {} of our {} probes {}", at, count,
                                                   kProbes, within()));
            }
            if (SteadyClock::now() >= next_send) {
                for (std::uint32_t mark = 0; mark < kProbes; ++mark) {
                    // Marks that were answered are left out of later rounds. If 1, 2 and 4 came
                    // back, only the probe with mark 3 is sent again.
                    if (!answered[mark]) {
                        if (auto sent = udp->send(qos_probe(id, secret, mark + 1)); !sent) {
                            return std::unexpected(fmt::format("the QoS probe port {} is unreachable: {}", at, sent.error().text));
                        }
                    }
                }
                next_send = SteadyClock::now() + kResend;
            }
            // Wakes for an answer, the next round or the deadline, whichever comes first. Nothing
            // received is no error: the loop goes round and tests the clock again.
            const auto got = udp->receive(std::min(next_send, deadline_));
            if (!got) {
                return std::unexpected(fmt::format("the QoS probe port {} is unreachable: {}", at, got.error().text));
            }
            if (!*got) {
                continue;
            }
            const auto answer = parse_probe_answer(**got);
            // Anything else that reaches the port is ignored rather than counted as a failure. The
            // range test protects the index below, where marks 1 to 4 become 0 to 3.
            if (answer && answer->request_id == id && answer->secret == secret && answer->mark >= 1 &&
                answer->mark <= kProbes) {
                answered[answer->mark - 1] = true;
                seen = answer->seen_from;
            }
        }
        return fmt::format("request {}: {} of {} probes answered; the server sees us at {}", id, kProbes, kProbes,
                           seen ? seen->to_string() : std::string("?"));
    }

    // Sends from one player to the other until the other gets it.
    std::expected<void, std::string> relay_leg(UdpEndpoint& from, const game_client::Ticket& ticket, std::uint32_t to_user,
                                               UdpEndpoint& to, std::uint32_t from_user, std::uint8_t leg,
                                               const SocketAddress& at, UdpEndpoint* keep_alive,
                                               const game_client::Ticket* keep_alive_ticket) {
        // Each leg has a payload of its own, so a late datagram from the other direction cannot
        // pass for this one. Resends reuse it, and any copy that arrives will do.
        const std::string nonce = random_text(12);
        const std::vector<std::uint8_t> payload(nonce.begin(), nonce.end());
        const auto datagram = relay_datagram(ticket, {0, leg}, virtual_address_bytes(to_user), payload);
        const auto unreachable = [&](const IoError& error) {
            return fmt::format("the relay at {} is not reachable: {}", at, error.text);
        };
        auto next_send = SteadyClock::now();
        for (;;) {
            if (SteadyClock::now() >= deadline_) {
                return std::unexpected(fmt::format(
                    "the relay at {} forwarded nothing from {} to {} {}: it dropped our datagrams (ticket unknown, "
                    "no game in common, or the port filtered)",
                    at, virtual_address(from_user), virtual_address(to_user), within()));
            }
            if (SteadyClock::now() >= next_send) {
                // The two keep-alive arguments go together: a caller that gives the endpoint must
                // give the ticket too, as it is dereferenced without a test.
                if (keep_alive) {
                    // The receiving player's own traffic is what makes it reachable.
                    const auto knock = relay_datagram(*keep_alive_ticket, {0, 0}, virtual_address_bytes(from_user), {});
                    if (auto sent = keep_alive->send(knock); !sent) {
                        return std::unexpected(unreachable(sent.error()));
                    }
                }
                if (auto sent = from.send(datagram); !sent) {
                    return std::unexpected(unreachable(sent.error()));
                }
                next_send = SteadyClock::now() + kResend;
            }
            // Listens until the next resend is due at most, so a datagram lost on the way is
            // replaced within 200 ms as long as the step has time.
            const auto got = to.receive(std::min(next_send, deadline_));
            if (!got) {
                return std::unexpected(unreachable(got.error()));
            }
            if (!*got) {
                continue;
            }
            const auto forwarded = parse_forwarded(**got);
            // Sender and payload must both match. The knocks are sent with an empty payload, so
            // they cannot be taken for the test datagram.
            if (forwarded && forwarded->from == virtual_address_bytes(from_user) && forwarded->payload == payload) {
                return {};
            }
        }
    }

    std::expected<std::string, std::string> relay() {
        // UDP goes straight to the lobby's address, with --tls as well; the tunnel carries only
        // the TCP connections.
        const SocketAddress at{lobby_.ip, kRelayPort};
        // Two endpoints, one per player, so that what arrives at one cannot be mistaken for the
        // other's.
        auto owner = UdpEndpoint::open(at);
        auto second = UdpEndpoint::open(at);
        if (!owner || !second) {
            return std::unexpected(fmt::format("cannot send to the relay at {}: {}", at,
                                               (owner ? second.error() : owner.error()).text));
        }
        // The owner has sent nothing to the relay yet, so its endpoint knocks before each send of
        // the companion.
        if (auto there = relay_leg(*second, second_ticket_, owner_id_, *owner, second_id_, 1, at, &*owner, &owner_ticket_);
            !there) {
            return std::unexpected(there.error());
        }
        // No knocks are needed on the way back: the companion, now the receiver, has sent its own
        // datagrams in the first leg.
        if (auto back = relay_leg(*owner, owner_ticket_, second_id_, *second, owner_id_, 2, at, nullptr, nullptr); !back) {
            return std::unexpected(back.error());
        }
        return fmt::format("a datagram went each way between {} and {} with their tickets", virtual_address(owner_id_),
                           virtual_address(second_id_));
    }

    // A reference to the caller's options, which run_visit() keeps alive for the whole visit.
    const CheckOptions& options_;
    Report report_;
    // Belongs to the step that is running; step() sets it before it calls the body.
    SteadyClock::time_point deadline_{};
    std::optional<IpAddress> host_ip_;
    SocketAddress lobby_;
    // The given account or the generated name at first, then the name the lobby returned at login.
    std::string name_;
    std::string password_;
    // Holds the token of the password login until token_login() spends it, then its replacement.
    std::string token_;
    std::optional<LobbyClient> first_;   // sign-up and password login
    std::optional<LobbyClient> owner_;   // token login, persona, game host
    std::optional<LobbyClient> second_;  // the companion who joins by quick match
    game_client::Ticket owner_ticket_{};
    game_client::Ticket second_ticket_{};
    std::uint32_t owner_id_ = 0;
    std::uint32_t second_id_ = 0;
    std::string second_name_;
};

}  // namespace

// The report is moved out before the Visit is destroyed, so the caller gets the results while the
// destructor wipes the secrets. That also happens when an exception passes through here to a
// handler further up.
Report run_visit(const CheckOptions& options, std::optional<std::string> password) {
    Visit visit(options, std::move(password));
    return visit.run();
}

}  // namespace check

#pragma once
// The lobby session: the Responder of one lobby connection. It owns the connection's protocol
// state (the three handshake steps, the logged-in account, the persona, the session key that
// decodes passwords, the relay ticket and the player's mailbox), answers the handshake, sign-up,
// log-in, persona pick, the settings store and the informational requests itself, and hands
// game requests to the game directory and buddy requests to the friend service.
//
// Everything shared with other connections is reached through LobbyServices, which `serve`
// builds once and copies into every session. The session is used by its connection's thread
// only; every service locks for itself, and the session never calls one while holding another.
//
// When the session is destroyed (the connection has ended, for whatever reason) it undoes what it
// registered, in this order: takes the user out of any game and signs the user off with friends;
// closes the mailbox; revokes the relay ticket. The first two only when this session picked a
// persona and no newer connection of the same user has picked one since: otherwise the game
// seat and the presence are not this connection's to give up.
//
// Passwords, tokens and session keys are never logged; decoded passwords are wiped as soon as
// they have been checked, the session key and the LKEY when the session drops them.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "bans.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "games.hpp"
#include "lobby/connection.hpp"
#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "lobby/friend_service.hpp"
#include "lobby/game_messages.hpp"
#include "lobby/lobby_stream.hpp"
#include "lobby/mailboxes.hpp"
#include "lobby/messages.hpp"
#include "lobby/online_players.hpp"
#include "login_guard.hpp"
#include "metrics.hpp"
#include "login_tokens.hpp"
#include "net.hpp"
#include "random.hpp"
#include "relay.hpp"
#include "security_log.hpp"
#include "settings.hpp"
#include "signups.hpp"
#include "user_id.hpp"

// The shared handles of the lobby, in the order start-up assembles them. Every pointer must be
// set; copies share the services.
struct LobbyServices {
    // Where and since when the news page is served; `serve` always publishes it.
    std::optional<PublishedNews> news;
    std::shared_ptr<AccountStore> accounts;
    std::shared_ptr<LoginGuard> login_guard;
    std::shared_ptr<SignupLimit> signup_limit;
    std::shared_ptr<LoginTokenStore> login_tokens;
    std::shared_ptr<const WallClock> wall_clock;
    std::shared_ptr<const FriendService> friends;
    std::shared_ptr<UserSettingsStore> settings;
    std::shared_ptr<GameDirectory> games;
    std::shared_ptr<Mailboxes> mailboxes;
    std::shared_ptr<Relay> relay;
    // The entry that stands for the server in game pushes: user 2147418112 and the server's
    // public address.
    GameHost game_host;
    // Sent to clients in news item 8; `serve` gives the public address and 13505.
    IpAddress buddy_address;
    std::uint16_t buddy_port = 0;
    // The operator's bans: a banned account's every log-in is refused as a wrong password is.
    // May be null (no bans).
    std::shared_ptr<BanStore> bans;
    // Where logged-in connections register, so that the operator can list and end them. May be
    // null (nothing registers).
    std::shared_ptr<OnlinePlayers> online;
    // Counts log-ins and sign-ups; the one handle that may be null (nothing is counted).
    std::shared_ptr<Metrics> metrics;
    // Where the sessions' "security: " lines go, summarised once a minute per kind and network.
    // The one exception to "every pointer set": lobby_session_factory makes one for all its
    // sessions, and a session made without one summarises its own lines into its `errors`.
    std::shared_ptr<SecurityLog> security_log;
};

// The kinds of the lobby's security lines, as their summaries call them.
inline constexpr SecurityKind kLobbyRefusedSignups{"security: ", "refused sign-ups"};
inline constexpr SecurityKind kLobbyRefusedLogins{"security: ", "refused log-ins"};
inline constexpr SecurityKind kLobbyFailedLogins{"security: ", "failed log-ins"};
inline constexpr SecurityKind kLobbyRefusedTokenLogins{"security: ", "refused token log-ins"};
inline constexpr SecurityKind kLobbyFailedTokenLogins{"security: ", "failed token log-ins"};
inline constexpr SecurityKind kLobbyRefusedCompanionLogins{"security: ", "refused companion log-ins"};
inline constexpr SecurityKind kLobbyFailedCompanionLogins{"security: ", "failed companion log-ins"};

// How many "acct" and "auth" requests one connection may make, successful or not.
inline constexpr std::uint32_t kSignupAttemptsPerConnection = 5;
inline constexpr std::uint32_t kLoginAttemptsPerConnection = 5;

class LobbySession final : public Responder {
public:
    using Reply = std::expected<std::vector<Packet>, Rejection>;

    // `peer` is the client's address as accepted (IPv4 or IPv6). `entropy` draws the session
    // key, the LKEY and the relay ticket. `errors` receives each standard-error line whole,
    // line feed included (security events, game notices, store errors).
    LobbySession(LobbyServices services, IpAddress peer, std::unique_ptr<Entropy> entropy,
                 LogSink errors = write_stderr);
    LobbySession(const LobbySession&) = delete;
    LobbySession& operator=(const LobbySession&) = delete;
    ~LobbySession() override;

    Reply respond(Packet request) override;
    // The keepalive ping once the session is through the handshake; none before.
    std::optional<Packet> keepalive() override;
    // What other connections posted to the mailbox, in order; none before a persona is picked.
    std::vector<Packet> pushes() override;
    // The mailbox's wake descriptor once a persona is picked; none before.
    int wake_fd() const override;
    void attach_hang_up(std::function<void()> hang_up) override { hang_up_ = std::move(hang_up); }

    // Inspection, for tests and diagnostics.
    bool through_handshake() const { return address_received_ && key_sent_ && configuration_sent_; }
    std::optional<UserId> user() const;
    const std::optional<std::string>& persona() const { return persona_; }

private:
    struct Account {
        std::string name;  // as stored
        UserId id;
        std::optional<UserId> owner;  // a companion's account
    };

    // Handshake and informational requests.
    Reply receive_address(const Packet& request);
    Reply send_key(const Packet& request);
    Reply send_news(const Packet& request);
    Reply echo_selection(const Packet& request);
    Reply answer_health_check(const Packet& request);
    Reply answer_rent(const Packet& request);
    Reply list_servers(const Packet& request);
    Reply answer_statistics(const Packet& request);
    Reply take_ping_answer(const Packet& request);

    // Accounts, log-in, persona, settings.
    Reply create_account(const Packet& request);
    Reply log_in(const Packet& request);
    std::optional<Account> log_in_by_password(const PasswordLogin& login);
    std::optional<Account> log_in_by_token(const TokenLogin& login);
    std::optional<Account> log_in_as_companion(const CompanionLogin& login);
    Reply accept_login(const Account& account);
    bool suspended(const Account& account) const;
    Reply pick_persona(const Packet& request);
    Reply save_settings(const Packet& request);
    Reply load_settings(const Packet& request);
    Reply friends(const Packet& request);
    Reply leave(const Packet& request);

    // Games.
    Reply cancel_search(const Packet& request);
    Reply create_game(const Packet& request);
    Reply quick_match(const Packet& request);
    Reply game_set(const Packet& request);
    Reply kick(const GsetKick& kick);
    Reply change_settings(const GsetSettings& change);
    Reply refuse_game_set(std::string_view reason);
    Reply game_outcome(Tag tag, const std::expected<GameView, GameError>& result);
    // Takes the user out of their game (only out of `from` when given) and tells the others.
    void leave_game(UserId user, std::optional<GameId> from = std::nullopt);
    void tell_others(const GameView& game, UserId user);
    void post_game_update(GameId game, const Packet& push, UserId to);
    Player player(std::string params, std::uint32_t flags) const;

    void end();
    void log(std::string_view line) const;
    void count_login(LoginMethod method, LoginResult result) const;
    void security(const SecurityKind& kind, std::string_view detail, std::string_view line) const;

    LobbyServices services_;
    std::unique_ptr<Entropy> entropy_;
    LogSink errors_;
    FieldLimits limits_ = kLobbyFieldLimits;
    IpAddress peer_;

    std::optional<Mailbox> mailbox_;
    std::optional<Account> account_;
    std::optional<std::string> persona_;
    std::uint32_t signup_attempts_ = 0;
    std::uint32_t login_attempts_ = 0;
    bool address_received_ = false;
    bool key_sent_ = false;
    bool configuration_sent_ = false;
    std::optional<std::array<std::uint8_t, 16>> session_key_;
    std::optional<Ticket> relay_ticket_;
    std::function<void()> hang_up_;
    // Registered from the log-in on; left first when the session ends.
    OnlinePlayers::Presence presence_;
};

// The lobby's factory for its LobbyStreamService: a new session per connection from the shared
// services and the client's address, each with its own system entropy, writing to standard
// error.
ResponderFactory lobby_session_factory(LobbyServices services);

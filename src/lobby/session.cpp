/*
 * Answers one lobby client's requests for the life of its connection. respond finds the request's
 * tag in a table, checks that the session has reached the stage the row asks for, and runs one
 * handler, whose result is packets or a rejection. State builds up in order: a session key, an
 * account, then a persona with its mailbox and relay ticket. Packets for other players are posted
 * to their mailboxes, and pushes collects those posted to this one. The destructor gives back what
 * the session took, but leaves the user's game and friends status alone while a newer connection
 * holds them.
 */
#include "lobby/session.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "lobby/password.hpp"

namespace {

using Reply = LobbySession::Reply;

// The error side of Reply. Refusals that the game has its own answer for, such as a wrong
// password, are sent as ordinary packets instead.
std::unexpected<Rejection> refuse(Tag tag, std::string_view reason) {
    return std::unexpected(Rejection(tag, std::string(reason)));
}

template <typename Error>
std::unexpected<Rejection> refuse_with(Tag tag, const Error& error) {
    return std::unexpected(Rejection::create(tag, error));
}

// Uses push_back because an initializer list would copy the packet instead of moving it.
Reply one(Packet packet) {
    std::vector<Packet> packets;
    packets.push_back(std::move(packet));
    return packets;
}

// For key material in plain arrays, which have no destructor to clear them as Password and
// SecretBytes do.
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
    wipe_bytes(bytes);
}

// The decoded password, held where it can be dropped, and so wiped, the moment it has served.
std::optional<Password> decode(std::span<const std::uint8_t> session_key,
                               const SecretBytes& encoded) {
    auto decoded = decode_password(session_key, encoded.text());
    // The kind of decoding error is dropped here, so callers answer each badly encoded password in
    // the same way.
    if (!decoded) {
        return std::nullopt;
    }
    return std::optional<Password>(std::move(*decoded));
}

std::optional<LoginToken> login_token(const SecretBytes& bytes) {
    // The fixed-size span below must view exactly kTokenBytes bytes, so any other length has to
    // stop here.
    if (bytes.size() != kTokenBytes) {
        return std::nullopt;
    }
    return LoginToken(
        std::span<const std::uint8_t, kTokenBytes>(bytes.bytes().data(), kTokenBytes));
}

// The address the client has on the IPv4 internet, when it can be told: the peer itself, or the
// address inside an IPv4-mapped IPv6 peer (::ffff:a.b.c.d).
std::optional<IpAddress> client_ipv4(const IpAddress& peer) {
    if (!peer.v6) {
        return peer;
    }
    const auto& b = peer.bytes;
    // Bytes 0 to 9 must be zero and bytes 10 and 11 FF; the IPv4 address is then in bytes 12 to
    // 15. Any other IPv6 peer gives nullopt, which accept_login passes on as an absent address.
    const bool mapped =
        std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
        b[10] == 0xFF && b[11] == 0xFF;
    if (!mapped) {
        return std::nullopt;
    }
    return IpAddress::v4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]});
}

// Persona names are the account's name; the client may spell its letters in either case.
bool same_name_folded(std::string_view a, std::string_view b) {
    // Folds ASCII letters only and ignores the locale: 'R' becomes 'r', and bytes outside A to Z
    // are compared as they are.
    const auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

// What a request needs of the session's state before its handler runs.
enum class Needs {
    Nothing,
    Handshake,   // "before the handshake"
    LoggedIn,    // "not logged in"
    NewPersona,  // "not logged in", then "persona already picked"
    Persona,     // "no persona picked"
};

}  // namespace

LobbySession::LobbySession(LobbyServices services, IpAddress peer, std::unique_ptr<Entropy> entropy,
                           LogSink errors)
    : services_(std::move(services)),
      entropy_(std::move(entropy)),
      errors_(std::move(errors)),
      peer_(peer) {
    // Works on the members, since the parameters have already been moved from. After this the
    // pointer is set for the whole session, and security uses it without a test.
    if (!services_.security_log) {
        services_.security_log = std::make_shared<SecurityLog>(std::make_shared<SystemClock>(), errors_);
    }
    // Each new connection brings the summaries that are due when no new line does.
    services_.security_log->flush();
}

LobbySession::~LobbySession() {
    // Out of the registry first: the operator no longer sees a connection that is ending.
    presence_ = OnlinePlayers::Presence();
    end();
}

// Empty until accept_login stores the account, so a refused or suspended log-in never shows here.
std::optional<UserId> LobbySession::user() const {
    if (!account_) {
        return std::nullopt;
    }
    return account_->id;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Reply LobbySession::respond(Packet request) {
    struct Route {
        Tag tag;
        Needs needs;
        // A pointer to member, so that one constant table serves all sessions; the call at the end
        // of respond binds it to this one.
        Reply (LobbySession::*handle)(const Packet&);
    };
    // The first row with the request's tag decides. Rows needing Nothing whose handlers check
    // the state themselves parse the request first.
    static constexpr Route kRoutes[] = {
        {"addr", Needs::Nothing, &LobbySession::receive_address},
        {"skey", Needs::Nothing, &LobbySession::send_key},
        {"news", Needs::Nothing, &LobbySession::send_news},
        {"sele", Needs::Handshake, &LobbySession::echo_selection},
        {"acct", Needs::Handshake, &LobbySession::create_account},
        {"auth", Needs::Handshake, &LobbySession::log_in},
        {"pers", Needs::NewPersona, &LobbySession::pick_persona},
        {"hchk", Needs::LoggedIn, &LobbySession::answer_health_check},
        {"rent", Needs::LoggedIn, &LobbySession::answer_rent},
        {"slst", Needs::LoggedIn, &LobbySession::list_servers},
        {"rrlc", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"gelo", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"ocup", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"rrup", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"evup", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"rvup", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"rrgt", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"pent", Needs::LoggedIn, &LobbySession::answer_statistics},
        {"ussv", Needs::LoggedIn, &LobbySession::save_settings},
        {"usld", Needs::LoggedIn, &LobbySession::load_settings},
        {"fget", Needs::Persona, &LobbySession::friends},
        {"fupd", Needs::Persona, &LobbySession::friends},
        {"fflu", Needs::Persona, &LobbySession::friends},
        {"fupr", Needs::Persona, &LobbySession::friends},
        {"gsea", Needs::Persona, &LobbySession::cancel_search},
        {"gdel", Needs::Nothing, &LobbySession::leave},
        {"glea", Needs::Nothing, &LobbySession::leave},
        {"gpsc", Needs::Nothing, &LobbySession::create_game},
        {"gqwk", Needs::Nothing, &LobbySession::quick_match},
        {"gset", Needs::LoggedIn, &LobbySession::game_set},
        {"~png", Needs::Nothing, &LobbySession::take_ping_answer},
    };
    const auto route = std::ranges::find(kRoutes, request.tag, &Route::tag);
    if (route == std::end(kRoutes)) {
        return refuse(request.tag, "unknown command");
    }
    switch (route->needs) {
        case Needs::Nothing:
            break;
        case Needs::Handshake:
            // create_account and log_in_by_password dereference session_key_ without a test and
            // rely on this check.
            if (!through_handshake()) {
                return refuse(request.tag, "before the handshake");
            }
            break;
        case Needs::LoggedIn:
            // save_settings, load_settings and the gset handlers use account_ without a test, so
            // their rows must keep this need or a stronger one.
            if (!account_) {
                return refuse(request.tag, "not logged in");
            }
            break;
        case Needs::NewPersona:
            if (!account_) {
                return refuse(request.tag, "not logged in");
            }
            // A second pick would replace mailbox_ and relay_ticket_, and end closes and revokes
            // only the ones it finds there.
            if (persona_) {
                return refuse(request.tag, "persona already picked");
            }
            break;
        case Needs::Persona:
            // One reason covers both cases: a client that has not logged in is also told that no
            // persona is picked.
            if (!account_ || !persona_) {
                return refuse(request.tag, "no persona picked");
            }
            break;
    }
    return (this->*route->handle)(request);
}

std::optional<Packet> LobbySession::keepalive() {
    if (!through_handshake()) {
        return std::nullopt;
    }
    return keepalive_ping();
}

std::vector<Packet> LobbySession::pushes() {
    // The mailbox is opened by pick_persona, so until then there is nothing to collect.
    if (!mailbox_) {
        return {};
    }
    return mailbox_->take();
}

// -1 means that there is no descriptor to wait on yet.
int LobbySession::wake_fd() const { return mailbox_ ? mailbox_->wake_fd() : -1; }

// ---------------------------------------------------------------------------------------------
// Handshake and informational requests

Reply LobbySession::receive_address(const Packet& request) {
    // The parsed address is discarded; the session only remembers that the request came. A
    // malformed request is refused before the flag is set and so does not count as the one
    // allowed.
    if (auto parsed = AddrRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    if (address_received_) {
        return refuse(request.tag, "repeated");
    }
    address_received_ = true;
    // An empty list is a success with nothing to send, unlike a rejection.
    return std::vector<Packet>{};
}

Reply LobbySession::send_key(const Packet& request) {
    if (auto parsed = SkeyRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    if (key_sent_) {
        return refuse(request.tag, "repeated");
    }
    std::array<std::uint8_t, 16> key{};
    // Drawn into a local array first, so a failed draw leaves neither a key nor the key_sent_ flag
    // behind.
    if (auto drawn = entropy_->fill(key); !drawn) {
        return refuse_with(request.tag, drawn.error());
    }
    session_key_ = key;
    key_sent_ = true;
    SkeyReply reply{key};
    Packet packet = reply.to_packet();
    // The reply's copy and the local array are cleared once the packet is built. session_key_
    // stays, because the passwords in later acct and auth requests are decoded with it, and end
    // wipes it.
    wipe(reply.key);
    wipe(key);
    return one(std::move(packet));
}

Reply LobbySession::send_news(const Packet& request) {
    auto parsed = NewsRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // A request that names an item may be repeated freely. One without an item asks for the client
    // configuration, which goes out once per connection.
    if (parsed->item) {
        return one(NewsItemReply{*parsed->item, services_.buddy_address, services_.buddy_port,
                                 services_.news}
                       .to_packet());
    }
    if (configuration_sent_) {
        return refuse(request.tag, "repeated");
    }
    configuration_sent_ = true;
    return one(ClientConfigReply{}.to_packet());
}

Reply LobbySession::echo_selection(const Packet& request) {
    auto parsed = SeleRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    return one(SeleReply{std::move(parsed->pairs)}.to_packet());
}

Reply LobbySession::answer_health_check(const Packet& request) {
    if (auto parsed = HchkRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    return one(HchkRequest::reply());
}

Reply LobbySession::answer_rent(const Packet& request) {
    if (auto parsed = RentRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    return one(RentRequest::reply());
}

Reply LobbySession::list_servers(const Packet& request) {
    if (auto parsed = SlstRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // Nothing from the request reaches the reply: it is checked for form only, and the answer is
    // built from defaults.
    return one(SlstReply{}.to_packet());
}

// Serves eight tags with one handler, because the parsed request makes the fitting reply itself.
// No statistics are kept in the session.
Reply LobbySession::answer_statistics(const Packet& request) {
    auto parsed = StatsRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    return one(parsed->reply());
}

Reply LobbySession::take_ping_answer(const Packet& request) {
    // The answer only has to parse. Its table row needs no state, so one that comes early, or with
    // no ping before it, is accepted too and changes nothing.
    if (auto parsed = PingReply::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    return std::vector<Packet>{};
}

// ---------------------------------------------------------------------------------------------
// Sign-up

Reply LobbySession::create_account(const Packet& request) {
    // Counted before parsing, so malformed requests use up attempts as well. With a limit of 3,
    // requests 1 to 3 would go on and the fourth be refused; the count never goes down during a
    // connection.
    if (++signup_attempts_ > kSignupAttemptsPerConnection) {
        return refuse(request.tag, "too many sign-up attempts");
    }
    auto parsed = AcctRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // A password that does not decode says more about the client than a bad name does.
    auto password = decode(*session_key_, parsed->encoded_password);
    if (!password) {
        return one(AcctReply{AcctReply::BadPassword{}}.to_packet());
    }
    auto name = AccountName::parse(parsed->name);
    if (!name) {
        return one(AcctReply{AcctReply::BadName{}}.to_packet());
    }
    // Reserved after the password and name checks, so that a request failing those never touches
    // the limit, and before the account is created, so that no account is made without a slot.
    auto slot = services_.signup_limit->reserve(peer_);
    if (!slot) {
        security(kLobbyRefusedSignups, "", fmt::format("security: sign-up refused, limit reached: {}\n", peer_));
        return refuse(request.tag, "sign-up limit reached");
    }
    auto created = services_.accounts->create(*name, password->view());
    // Drops the decoded password, and so wipes it, before the outcome is handled. It cannot go
    // earlier, since create reads the text through a view into this object.
    password.reset();
    if (!created) {
        // The slot goes back when it is dropped unkept.
        if (created.error().kind == AccountError::Kind::NameTaken) {
            return one(AcctReply{AcctReply::Duplicate{}}.to_packet());
        }
        return refuse_with(request.tag, created.error());
    }
    // Only a created account uses up the slot for good.
    slot->keep();
    if (services_.metrics) {
        services_.metrics->signup();
    }
    services_.login_guard->succeeded(name->text(), peer_);
    return one(AcctReply{AcctReply::Created{name->text()}}.to_packet());
}

// ---------------------------------------------------------------------------------------------
// Log-in

Reply LobbySession::log_in(const Packet& request) {
    // Tested before the counter, so a repeated auth after a successful one is refused for this
    // reason and uses no attempt.
    if (account_) {
        return refuse(request.tag, "already logged in");
    }
    // One count for all forms of log-in, malformed requests included. It covers this connection
    // only, while login_guard is asked by name and peer address.
    if (++login_attempts_ > kLoginAttemptsPerConnection) {
        return refuse(request.tag, "too many login attempts");
    }
    auto parsed = AuthRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // Picks the helper by the form's type at compile time. Each helper has already logged and
    // counted its own failure when it returns nullopt, so that case must not be counted again
    // below; what is left to count here is a suspension or an acceptance.
    const auto account = std::visit(
        [this](const auto& form) -> std::optional<Account> {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, PasswordLogin>) {
                return log_in_by_password(form);
            } else if constexpr (std::is_same_v<Form, TokenLogin>) {
                return log_in_by_token(form);
            } else {
                return log_in_as_companion(form);
            }
        },
        parsed->form);
    if (!account) {
        return one(AuthReply{AuthReply::Refused{}}.to_packet());
    }
    const LoginMethod method = std::holds_alternative<PasswordLogin>(parsed->form) ? LoginMethod::Password
                               : std::holds_alternative<TokenLogin>(parsed->form)  ? LoginMethod::Token
                                                                                   : LoginMethod::Companion;
    // The game knows no other refusal than a wrong password.
    if (suspended(*account)) {
        log(fmt::format("security: login refused, account suspended: {} from {}\n", account->name, peer_));
        count_login(method, LoginResult::Failed);
        return one(AuthReply{AuthReply::Refused{}}.to_packet());
    }
    count_login(method, LoginResult::Accepted);
    return accept_login(*account);
}

// Parses the name, asks the guard, and only then decodes and verifies the password, so a throttled
// attempt costs no password check. The account returned carries the name from the accounts store,
// not the spelling the client typed.
std::optional<LobbySession::Account> LobbySession::log_in_by_password(const PasswordLogin& login) {
    auto name = AccountName::parse(login.name);
    if (!name) {
        count_login(LoginMethod::Password, LoginResult::Failed);
        // Without a valid name there is no account name to charge the failure to, so it counts
        // against the address alone.
        services_.login_guard->address_failed(peer_);
        return std::nullopt;
    }
    // A lambda, so that the account lookup is made only on the two paths that write a line. The
    // predicate it hands over is true when the typed text parses as a name and an account of that
    // name exists.
    const auto loggable = [this, &login] {
        return LoginGuard::loggable_name(login.name, [this](std::string_view typed) {
            auto parsed = AccountName::parse(typed);
            return parsed && services_.accounts->find_by_name(*parsed).has_value();
        });
    };
    if (!services_.login_guard->allowed(name->text(), peer_)) {
        const std::string shown = loggable();
        security(kLobbyRefusedLogins, shown, fmt::format("security: login refused, throttled: {} from {}\n", shown, peer_));
        count_login(LoginMethod::Password, LoginResult::Throttled);
        return std::nullopt;
    }
    std::optional<VerifiedAccount> verified;
    // A password that does not decode leaves verified empty and is then treated like a wrong one,
    // with the same log line, count and guard entry. The decoded text lives only inside this if,
    // so it is wiped before anything is logged.
    if (auto password = decode(*session_key_, login.encoded_password)) {
        verified = services_.accounts->verify(*name, password->view());
    }
    if (!verified) {
        const std::string shown = loggable();
        security(kLobbyFailedLogins, shown, fmt::format("security: login failed: {} from {}\n", shown, peer_));
        count_login(LoginMethod::Password, LoginResult::Failed);
        services_.login_guard->failed(name->text(), peer_);
        return std::nullopt;
    }
    services_.login_guard->succeeded(name->text(), peer_);
    // The last field is the owner, which only a companion has.
    return Account{verified->name.text(), verified->id, std::nullopt};
}

std::optional<LobbySession::Account> LobbySession::log_in_by_token(const TokenLogin& login) {
    // Only the address can be checked at this point: the request gives no account name, and the
    // token's owner is not known until it is redeemed.
    if (!services_.login_guard->address_allowed(peer_)) {
        security(kLobbyRefusedTokenLogins, "", fmt::format("security: token login refused, throttled: {}\n", peer_));
        count_login(LoginMethod::Token, LoginResult::Throttled);
        return std::nullopt;
    }
    std::optional<VerifiedAccount> found;
    // A token of the wrong length, one that redeem does not accept at this time, and an owner
    // whose account cannot be found all leave found empty and are logged, counted and charged to
    // the address alike.
    if (auto token = login_token(login.token)) {
        if (auto owner =
                services_.login_tokens->redeem(*token, services_.wall_clock->unix_seconds())) {
            found = services_.accounts->find(*owner);
        }
    }
    if (!found) {
        security(kLobbyFailedTokenLogins, "", fmt::format("security: token login failed from {}\n", peer_));
        count_login(LoginMethod::Token, LoginResult::Failed);
        services_.login_guard->address_failed(peer_);
        return std::nullopt;
    }
    return Account{found->name.text(), found->id, std::nullopt};
}

// The token proves who the owner is, not the companion. The accounts store turns the owner, the
// player number and an optional desired name into the account that is logged in.
std::optional<LobbySession::Account> LobbySession::log_in_as_companion(
    const CompanionLogin& login) {
    if (!services_.login_guard->address_allowed(peer_)) {
        security(kLobbyRefusedCompanionLogins, "", fmt::format("security: companion login refused, throttled: {}\n", peer_));
        count_login(LoginMethod::Companion, LoginResult::Throttled);
        return std::nullopt;
    }
    std::optional<VerifiedAccount> companion;
    const auto token = login_token(login.token);
    const auto owner =
        token ? services_.login_tokens->owner(*token, services_.wall_clock->unix_seconds())
              : std::nullopt;
    if (owner) {
        std::optional<AccountName> desired;
        if (login.desired_name) {
            // A desired name that does not parse is ignored, not refused: the companion is then
            // asked for without one.
            if (auto name = AccountName::parse(*login.desired_name)) {
                desired = std::move(*name);
            }
        }
        auto made = services_.accounts->companion(*owner, login.player, desired);
        if (made) {
            companion = std::move(*made);
        } else {
            // The reason is known only here; the security line below is the same for a bad token
            // and a failed companion, and names just the peer.
            log(fmt::format("companion login for player {}: {}\n", login.player, made.error()));
        }
    }
    if (!companion) {
        security(kLobbyFailedCompanionLogins, "", fmt::format("security: companion login failed from {}\n", peer_));
        count_login(LoginMethod::Companion, LoginResult::Failed);
        services_.login_guard->address_failed(peer_);
        return std::nullopt;
    }
    // owner holds a value here, since companion is set only inside the branch that tested it.
    // Keeping it in the account lets a ban or a hang-up aimed at the owner reach this session too.
    return Account{companion->name.text(), companion->id, *owner};
}

bool LobbySession::suspended(const Account& account) const {
    // The ban list is optional; without one nobody is suspended.
    if (!services_.bans) {
        return false;
    }
    const std::uint64_t now = services_.wall_clock->unix_seconds();
    // A ban on the owner covers its companions: account 5 with owner 1 is suspended when either 5
    // or 1 has an active ban, while a ban on 5 leaves 1 free to log in.
    return services_.bans->active(account.id, now) ||
           (account.owner && services_.bans->active(*account.owner, now));
}

Reply LobbySession::accept_login(const Account& account) {
    AuthReply reply{AuthReply::Accepted{}};
    // Refers into reply, so what is set through it below is what to_packet sends, and wiping the
    // token later clears the reply's own copy.
    auto& accepted = std::get<AuthReply::Accepted>(reply.outcome);
    accepted.name = account.name;
    // An account has a single persona, its own name, and pick_persona accepts no other.
    accepted.personas = {account.name};
    accepted.address = client_ipv4(peer_);
    // The log-in does not depend on the new token: if none can be issued, the fault is logged and
    // the reply goes out without one.
    if (auto token =
            services_.login_tokens->issue(account.id, services_.wall_clock->unix_seconds())) {
        accepted.token.emplace();
        std::ranges::copy(token->bytes(), accepted.token->begin());
    } else {
        log(fmt::format("{}\n", token.error()));
    }
    // From here on the table rows that need a log-in let this session through.
    account_ = account;
    // The registry is optional. Without it presence_ stays empty, and setting the persona or
    // dropping the presence does nothing.
    if (services_.online) {
        presence_ = services_.online->join(
            OnlinePlayer{account.id, account.owner, account.name, std::nullopt, peer_, services_.wall_clock->unix_seconds()},
            hang_up_);
    }
    Packet packet = reply.to_packet();
    // Must follow to_packet, which would otherwise send zeros.
    if (accepted.token) {
        wipe(*accepted.token);
    }
    return one(std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// Persona

Reply LobbySession::pick_persona(const Packet& request) {
    auto parsed = PersRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    if (!same_name_folded(parsed->persona, account_->name)) {
        return refuse(request.tag, "not one of the account's personas");
    }
    PersReply reply;
    // Both random values are drawn before any member changes, so a failed draw leaves the session
    // with no persona, mailbox or ticket.
    if (auto drawn = entropy_->fill(reply.lkey); !drawn) {
        return refuse_with(request.tag, drawn.error());
    }
    if (auto drawn = entropy_->fill(reply.relay); !drawn) {
        // The first value has been drawn by now and must not stay behind in memory when the second
        // draw fails.
        wipe(reply.lkey);
        return refuse_with(request.tag, drawn.error());
    }
    const UserId user = account_->id;
    // Takes the account's spelling, not the client's: a request for "racer" on the account "Racer"
    // plays as "Racer".
    persona_ = account_->name;
    presence_.set_persona(*persona_);
    // Open before the friends service hears of the user, so a packet posted in response to the
    // sign-on would find the mailbox.
    mailbox_ = services_.mailboxes->open(user);
    // Stored before it is issued: should a later step throw, end still finds the ticket and
    // revokes it.
    relay_ticket_ = Ticket(reply.relay);
    services_.relay->issue(*relay_ticket_, user);
    services_.friends->sign_on(user);

    reply.persona = *persona_;
    reply.last = services_.news ? services_.news->date : services_.wall_clock->unix_seconds();
    std::vector<Packet> packets;
    packets.push_back(reply.to_packet());
    // The empty middle field is the game: it tells the client that the user sits in none, where
    // game_outcome sends the game's id.
    packets.push_back(WhoPush{*persona_, std::nullopt, user}.to_packet());
    // Cleared last, once the ticket and the packet have been made from them.
    wipe(reply.lkey);
    wipe(reply.relay);
    return packets;
}

// ---------------------------------------------------------------------------------------------
// Settings, buddies, leaving

Reply LobbySession::save_settings(const Packet& request) {
    auto settings = UssvRequest::parse(request, limits_);
    if (!settings) {
        return refuse_with(request.tag, settings.error());
    }
    // Filed under the account from the session, so the request has no say in whose settings are
    // overwritten.
    services_.settings->save(account_->id, settings->bytes());
    return one(ussv_reply());
}

Reply LobbySession::load_settings(const Packet& request) {
    if (auto parsed = RentRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    UsldReply reply;
    // With nothing stored, or bytes that no longer parse, the reply keeps its default settings,
    // and the client gets an answer instead of a refusal.
    if (auto stored = services_.settings->load(account_->id)) {
        // Bytes saved under other limits, or by an older build, may no longer be a settings body.
        if (auto settings = UserSettings::parse(*stored, limits_)) {
            reply.settings = std::move(*settings);
        }
    }
    return one(reply.to_packet());
}

Reply LobbySession::friends(const Packet& request) {
    // The request is passed on unparsed, together with the user this session logged in; handle
    // decides the whole reply.
    return services_.friends->handle(account_->id, request);
}

Reply LobbySession::leave(const Packet& request) {
    if (auto parsed = GdelRequest::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // Tested here and not in the table, so a malformed request is refused for its form even when
    // nobody is logged in.
    if (!account_) {
        return refuse(request.tag, "not logged in");
    }
    // If the user was in no game, nobody is notified and the client still gets the same two
    // packets.
    leave_game(account_->id);
    std::vector<Packet> packets;
    packets.push_back(game_reply(request.tag));
    packets.push_back(WhoPush{account_->name, std::nullopt, account_->id}.to_packet());
    return packets;
}

// ---------------------------------------------------------------------------------------------
// Games

Reply LobbySession::cancel_search(const Packet& request) {
    if (auto parsed = GseaCancel::parse(request, limits_); !parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    // Changes no state: the cancel is acknowledged under the request's own tag.
    return one(game_reply(request.tag));
}

// Needs both account_ and persona_; the two callers test them first. Both address fields get the
// same virtual address made from the user id, so the peer's real address does not enter the game.
Player LobbySession::player(std::string params, std::uint32_t flags) const {
    const UserId user = account_->id;
    return Player{.name = *persona_,
                  .params = std::move(params),
                  .user = user,
                  .address = virtual_address(user),
                  .local_address = virtual_address(user),
                  .flags = flags};
}

Reply LobbySession::create_game(const Packet& request) {
    auto parsed = GpscRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    if (!account_ || !persona_) {
        return refuse(request.tag, "no persona picked");
    }
    Player host = player(std::move(parsed->params), parsed->flags);
    // A new game always replaces the old one.
    leave_game(host.user);
    return game_outcome(request.tag,
                        services_.games->create(std::move(host), std::move(parsed->settings)));
}

Reply LobbySession::quick_match(const Packet& request) {
    auto parsed = GqwkRequest::parse(request, limits_);
    if (!parsed) {
        return refuse_with(request.tag, parsed.error());
    }
    if (!account_ || !persona_) {
        return refuse(request.tag, "no persona picked");
    }
    Player joining = player(std::move(parsed->params), parsed->flags);
    // Unlike create_game, this gives up an old seat only when the client asks for it. Otherwise
    // the user may still be seated when quick_join is called, and its result decides the answer.
    if (parsed->force_leave) {
        leave_game(joining.user);
    }
    return game_outcome(request.tag, services_.games->quick_join(std::move(joining)));
}

Reply LobbySession::game_outcome(Tag tag, const std::expected<GameView, GameError>& result) {
    if (!result) {
        // A game error is answered with a reply that carries a code, not with a rejection.
        return one(game_reply(tag, game_error_code(result.error())));
    }
    const GameView& game = *result;
    // The user is left out here because the same game view goes to them in the reply: first the
    // acknowledgement, then the game they are now in, then the game itself.
    tell_others(game, account_->id);
    std::vector<Packet> packets;
    packets.push_back(game_reply(tag));
    packets.push_back(WhoPush{account_->name, game.id, account_->id}.to_packet());
    packets.push_back(GamePush{game, services_.game_host}.to_packet());
    return packets;
}

Reply LobbySession::game_set(const Packet& request) {
    auto parsed = GsetRequest::parse(request, limits_);
    if (!parsed) {
        // Even a malformed gset is answered with a reply packet and a log line, where the handlers
        // above turn a parse error into a rejection.
        return refuse_game_set(parsed.error().to_string());
    }
    if (const auto* kicking = std::get_if<GsetKick>(&parsed->change)) {
        return kick(*kicking);
    }
    // std::get throws on any other alternative, so a new kind of change needs its own branch
    // before this line.
    return change_settings(std::get<GsetSettings>(parsed->change));
}

Reply LobbySession::kick(const GsetKick& kick) {
    const UserId host = account_->id;
    const auto game = services_.games->game_of(host);
    if (!game) {
        return refuse_game_set("not in a game");
    }
    // The first player in the list counts as the host. front relies on game_of giving a game with
    // at least one player.
    if (game->players.front().user != host) {
        return refuse_game_set("not the session host");
    }
    // The name must match exactly, letter case included, unlike the one in a persona request.
    const auto kicked = std::ranges::find(game->players, kick.name, &Player::name);
    if (kicked == game->players.end()) {
        return refuse_game_set("no such player in the game");
    }
    // Without this test a host who gave their own name would be sent the notice and lose their own
    // seat below.
    if (kicked->user == host) {
        return refuse_game_set("cannot kick oneself");
    }
    log(fmt::format("game {}: user {} kicked user {} (reason {})\n", game->id, host, kicked->user,
                    kick.reason));
    // Tells the kicked player's own connection that they are in no game. If the notice cannot be
    // delivered, this is only logged and the kick goes ahead.
    if (!services_.mailboxes->post(kicked->user,
                                   WhoPush{kicked->name, std::nullopt, kicked->user}.to_packet())) {
        log(fmt::format("game {}: kick notice for user {} not delivered\n", game->id,
                        kicked->user));
    }
    // Names the game, because the player may have moved to another since game_of was asked and
    // must not lose that seat. The remaining players, the host among them, get the new view
    // through leave_game.
    leave_game(kicked->user, game->id);
    return one(game_reply(Tag("gset")));
}

Reply LobbySession::change_settings(const GsetSettings& change) {
    const UserId host = account_->id;
    const auto game = services_.games->game_of(host);
    if (!game) {
        return refuse_game_set("not in a game");
    }
    // Catches a request meant for another game, such as one the user has since left, before it can
    // change the present one.
    if (game->id != change.game) {
        return refuse_game_set(fmt::format("not in game {}", change.game));
    }
    const auto changed = services_.games->change_settings(host, change.game, change.settings);
    if (!changed) {
        return refuse_game_set(to_string(changed.error()));
    }
    log(fmt::format("game {}: user {} changed the settings\n", changed->id, host));
    const Packet push = GamePush{*changed, services_.game_host}.to_packet();
    // Goes to each player through the mailbox, the sender included, which is why the reply holds
    // only the acknowledgement.
    for (const Player& player : changed->players) {
        post_game_update(changed->id, push, player.user);
    }
    return one(game_reply(Tag("gset")));
}

// Needs account_, which the gset row of the table ensures. The client gets the same invp code
// whatever the reason, and the reason itself is only logged.
Reply LobbySession::refuse_game_set(std::string_view reason) {
    log(fmt::format("gset from user {} refused: {}\n", account_->id, reason));
    return one(game_reply(Tag("gset"), Tag("invp")));
}

// Without from, the user leaves whatever game they are in; with it, only that one. When leave
// gives back a game, its other players are sent the new view, and otherwise nothing is posted.
void LobbySession::leave_game(UserId user, std::optional<GameId> from) {
    auto game = from ? services_.games->leave(user, *from) : services_.games->leave(user);
    if (game) {
        tell_others(*game, user);
    }
}

// Builds the packet once and posts it to each player but the given user, who has either just left
// or gets the game in their own reply.
void LobbySession::tell_others(const GameView& game, UserId user) {
    const Packet push = GamePush{game, services_.game_host}.to_packet();
    for (const Player& player : game.players) {
        if (player.user != user) {
            post_game_update(game.id, push, player.user);
        }
    }
}

void LobbySession::post_game_update(GameId game, const Packet& push, UserId to) {
    if (!services_.mailboxes->post(to, push)) {
        // The game has already changed by now, so a player who cannot be reached is noted and
        // nothing is undone.
        log(fmt::format("game {}: update for user {} not delivered\n", game, to));
    }
}

// ---------------------------------------------------------------------------------------------
// End of the session

namespace {

// A clean-up step runs from the destructor: an internal fault in one must not skip the others.
template <typename Step>
void clean_up(const LogSink& errors, Step step) {
    // Destructors are noexcept by default, so an exception that got out of a step would end the
    // program.
    try {
        step();
    } catch (const std::exception& fault) {
        errors(fmt::format("lobby session clean-up: {}\n", fault.what()));
    } catch (...) {
        errors("lobby session clean-up: unknown fault\n");
    }
}

}  // namespace

void LobbySession::end() {
    // A game seat and the online presence belong to the user, not to one connection: only a
    // session that picked a persona can have taken them, and while a newer connection of the
    // same user is open they are that connection's to give up. Once that one has ended too,
    // whatever this one did since is this one's to undo.
    bool latest = false;
    if (account_ && persona_ && mailbox_) {
        // latest starts as false, so if superseded throws, the seat and the friends status are
        // left as they are. For example, connections A and B of one user both pick a persona, B
        // later. If A ends first it is superseded and gives back only its mailbox and ticket; B
        // then ends as the latest, leaves the game and signs off.
        clean_up(errors_, [&] { latest = !services_.mailboxes->superseded(*mailbox_); });
    }
    if (latest) {
        const UserId user = account_->id;
        // A step of its own, so that a fault while leaving the game does not prevent the sign-off.
        clean_up(errors_, [&] { leave_game(user); });
        clean_up(errors_, [&] { services_.friends->sign_off(user); });
    }
    if (mailbox_) {
        // Comes after the question above, which is asked about this very mailbox.
        clean_up(errors_, [&] { services_.mailboxes->close(*mailbox_); });
    }
    if (relay_ticket_) {
        // The ticket was issued to this connection alone, so it is revoked even when a newer
        // connection exists.
        clean_up(errors_, [&] { services_.relay->revoke(*relay_ticket_); });
    }
    if (session_key_) {
        wipe(*session_key_);
    }
}

void LobbySession::log(std::string_view line) const {
    errors_(line);
}

void LobbySession::count_login(LoginMethod method, LoginResult result) const {
    // Metrics may be absent, like the ban list, the online registry and the news; services such as
    // accounts, games and mailboxes are used without a test and must be set.
    if (services_.metrics) {
        services_.metrics->login(method, result);
    }
}

// Adds the peer to each entry, so callers give only the kind, a detail such as the name, and the
// full line. The detail is empty where no name applies.
void LobbySession::security(const SecurityKind& kind, std::string_view detail, std::string_view line) const {
    services_.security_log->write(kind, peer_, detail, line);
}

ResponderFactory lobby_session_factory(LobbyServices services) {
    // Set before the capture below, so the sessions of this factory share one log; left to the
    // constructor, each would get a log of its own.
    if (!services.security_log) {
        services.security_log = std::make_shared<SecurityLog>(std::make_shared<SystemClock>(), write_stderr);
    }
    return [services = std::move(services)](const IpAddress& client) -> std::unique_ptr<Responder> {
        // The captured services are constant inside the lambda, so each session gets a copy and
        // the original stays for the next client. The sessions share the objects its pointers
        // refer to, but each has its own entropy source.
        return std::make_unique<LobbySession>(services, client, std::make_unique<OsEntropy>());
    };
}

/*
 * Answers control commands for a running game server, one request line in and one JSON text out.
 * handle_line parses the line, handle picks the handler by command name, and the handler returns
 * either a JSON object or an error text, which handle turns into a reply with an "ok" field.
 * Handlers work on the stores and live services held in services_, some of which may be absent and
 * are tested before use. The commands that act on an existing account look it up with player_named
 * and check their other arguments before changing anything. After a change they write a security
 * line naming the peer's user ID.
 */
#include "admin.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "account_removal.hpp"
#include "lobby/password.hpp"
#include "web/suspension.hpp"

namespace {

// Game-typable and easy to read aloud: no 0/O, 1/l/I.
constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Lies inside the 8 to 19 range for chosen passwords. chosen_password_problem does not run on a
// drawn password, so a new value here has to be held against those limits by hand.
constexpr std::size_t kRandomPasswordLength = 16;
// The website's rules for a chosen password, which the game's sign-in box sets.
constexpr std::size_t kChosenPasswordMin = 8;
constexpr std::size_t kChosenPasswordMax = 19;

// Lowers A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

// Returns the text of the first rule broken, or nullopt when the password is acceptable. The text
// goes back to the caller as the error of reset_password.
std::optional<std::string> chosen_password_problem(std::string_view name, std::string_view password) {
    if (password.size() < kChosenPasswordMin || password.size() > kChosenPasswordMax) {
        return fmt::format("the password must be {} to {} characters", kChosenPasswordMin, kChosenPasswordMax);
    }
    for (char c : password) {
        // Plain char may be signed. The cast gives bytes of 0x80 and above their real value, so
        // the parts of a multi-byte character fail the upper bound on every platform.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return std::string("the password may hold only letters, digits, spaces and the symbols of a US keyboard");
        }
    }
    // Both sides are folded, so case makes no difference: "FALCON99" is refused for a player named
    // "Falcon99". Only a full match counts; a password that merely contains the name passes.
    if (fold(password) == fold(name)) {
        return std::string("the password must not be the player's name");
    }
    return std::nullopt;
}

// Gives 0 when stat fails, for instance because the file does not exist yet, so a status report
// still comes out. A reader cannot tell that case from an empty file.
std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The entry count is passed in because the stores share no common type here; each caller asks its
// own store for len().
nlohmann::json store_status(std::string_view name, const std::filesystem::path& path, std::size_t entries) {
    return {{"store", name}, {"path", path.string()}, {"entries", entries}, {"bytes", bytes_on_disk(path)}};
}

// The name is a separate argument because the ban is tied to a user ID. Both the bans listing and
// the answer to a new ban use this shape.
nlohmann::json ban_json(const Ban& ban, std::string_view name) {
    nlohmann::json item = {{"name", name}, {"user_id", ban.user.value}, {"since", ban.since}, {"reason", ban.reason}};
    // A ban with no end still carries "until", as null, so a client can test that one key.
    // "until_text" appears only beside a real time.
    if (ban.until) {
        item["until"] = *ban.until;
        item["until_text"] = web::utc_minute(*ban.until);
    } else {
        item["until"] = nullptr;
    }
    return item;
}

// The separator goes in only once there is text before it: {"a", "b"} gives "a; b", one part
// stands alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += text.empty() ? "" : "; ";
        text += part;
    }
    return text;
}

}  // namespace

// Takes ownership of the entropy source; the services are reached through pointers. web_sessions,
// recovery, push, add_status and security may be empty and are tested before use. The accounts,
// login tokens, friends, bans, online and games services are used without a test, so they must be
// set.
AdminService::AdminService(AdminServices services, std::unique_ptr<Entropy> entropy)
    : services_(std::move(services)), entropy_(std::move(entropy)) {}

// A line that does not parse is answered by control_refusal and never reaches a handler.
std::string AdminService::handle_line(std::string_view line, const ControlPeer& peer) {
    auto request = parse_control_request(line);
    if (!request) {
        return control_refusal(request.error());
    }
    nlohmann::json answer = handle(*request, peer);
    // The arguments may hold a password, and handlers see the request as const, so the wiping has
    // to happen here, once the handler has finished with them.
    wipe_json(request->arguments);
    // Indent -1 keeps the whole answer on one line. The replace handler swaps invalid UTF-8 for a
    // replacement character, where the default would throw and leave the caller with no answer.
    std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The answer can hold a new password or recovery code, so it is wiped as soon as it has been
    // turned into text. That text is the one copy meant to leave.
    wipe_json(answer);
    return text;
}

// Looks the command up by exact, case-sensitive name in a small table. The lambdas capture
// nothing, so they convert to plain function pointers, and each passes on only the parameters its
// method takes. A new command needs one more row here.
nlohmann::json AdminService::handle(const ControlRequest& request, const ControlPeer& peer) {
    using Handler = Answer (*)(AdminService&, const ControlRequest&, const ControlPeer&);
    static const std::pair<std::string_view, Handler> kHandlers[] = {
        {"status", [](AdminService& a, const ControlRequest&, const ControlPeer&) { return a.status(); }},
        {"players", [](AdminService& a, const ControlRequest&, const ControlPeer&) { return a.players(); }},
        {"kick", [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.kick(r, p); }},
        {"ban", [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.ban(r, p); }},
        {"unban", [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.unban(r, p); }},
        {"bans", [](AdminService& a, const ControlRequest&, const ControlPeer&) { return a.bans(); }},
        {"reset-password",
         [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.reset_password(r, p); }},
        {"recovery-code",
         [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.recovery_code(r, p); }},
        {"delete-account",
         [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.delete_account(r, p); }},
        {"add-account",
         [](AdminService& a, const ControlRequest& r, const ControlPeer& p) { return a.add_account(r, p); }},
    };
    for (const auto& [name, handler] : kHandlers) {
        if (name != request.command) {
            continue;
        }
        // A handler must return a JSON object on success, because "ok" is added to it as a key. An
        // error text becomes "ok": false with an "error" field, so handlers never set "ok"
        // themselves.
        Answer answer = handler(*this, request, peer);
        if (!answer) {
            return {{"ok", false}, {"error", answer.error()}};
        }
        (*answer)["ok"] = true;
        return std::move(*answer);
    }
    return {{"ok", false}, {"error", fmt::format("unknown command '{}'", request.command)}};
}

// Does nothing when no security sink was supplied. The texts passed here name the account and the
// action but leave out passwords and recovery codes, and new callers must keep to that.
void AdminService::security_line(std::string_view text, const ControlPeer& peer) const {
    if (services_.security) {
        services_.security(fmt::format("[admin] {} (by user ID {})", text, peer.uid));
    }
}

// Turns the "name" argument into an account in three steps, each with its own error: the argument
// must be there as text, it must be a well-formed name, and an account must carry it. add_account
// does not use this, since its name is not expected to exist.
std::expected<VerifiedAccount, std::string> AdminService::player_named(const ControlRequest& request) const {
    auto text = request.text("name");
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto name = AccountName::parse(*text);
    if (!name) {
        return std::unexpected(fmt::format("bad name: {}", name.error()));
    }
    auto account = services_.accounts->find_by_name(*name);
    if (!account) {
        return std::unexpected(fmt::format("no account named '{}'", name->text()));
    }
    return std::move(*account);
}

// ---------------------------------------------------------------------------------------------
// Looking

AdminService::Answer AdminService::status() const {
    // Read once, so the uptime test and the subtraction below see the same time.
    const std::uint64_t at = now();
    nlohmann::json listeners = nlohmann::json::array();
    for (const auto& listener : services_.listeners) {
        listeners.push_back({{"name", listener.name},
                             {"address", listener.address},
                             {"open", listener.connections->open()},
                             {"limit", listener.connections->maximum()}});
    }
    nlohmann::json stores = nlohmann::json::array();
    stores.push_back(store_status("accounts", services_.accounts->path(), services_.accounts->len()));
    stores.push_back(store_status("login tokens", services_.login_tokens->path(), services_.login_tokens->len()));
    stores.push_back(store_status("friends", services_.friends->path(), services_.friends->len()));
    stores.push_back(store_status("bans", services_.bans->path(), services_.bans->len()));
    // These three stores are optional. One that is absent is left out of the list, which tells it
    // apart from a store that exists with 0 entries.
    if (services_.web_sessions) {
        stores.push_back(store_status("web sessions", services_.web_sessions->path(), services_.web_sessions->len()));
    }
    if (services_.recovery) {
        stores.push_back(store_status("recovery codes", services_.recovery->path(), services_.recovery->len()));
    }
    if (services_.push) {
        stores.push_back(store_status("push subscriptions", services_.push->path(), services_.push->len()));
    }
    // The times are unsigned, so a clock set back behind the start would wrap to a huge number.
    // With a start of 105 and a current time of 100 the uptime is reported as 0.
    nlohmann::json answer = {
        {"version", services_.version},
        {"uptime_seconds", at >= services_.started_at ? at - services_.started_at : 0},
        {"listeners", std::move(listeners)},
        {"players_online", services_.online->with_persona()},
        {"connections_logged_in", services_.online->connections()},
        {"games_open", services_.games->count()},
        {"stores", std::move(stores)},
    };
    // Runs last and gets the finished answer by reference, so it can add fields or overwrite the
    // ones set above.
    if (services_.add_status) {
        services_.add_status(answer);
    }
    return answer;
}

// Joins two services: the online list gives the connections, and the games service is asked about
// each user in turn. "persona" and "game" are present for each player and null when there is none.
AdminService::Answer AdminService::players() const {
    nlohmann::json players = nlohmann::json::array();
    for (const auto& player : services_.online->list()) {
        nlohmann::json item = {{"name", player.name},
                               {"user_id", player.user.value},
                               {"persona", player.persona ? nlohmann::json(*player.persona) : nlohmann::json()},
                               {"address", player.address.to_string()},
                               {"since", player.since},
                               {"since_text", web::utc_minute(player.since)}};
        if (auto game = services_.games->game_of(player.user)) {
            item["game"] = {{"id", game->id}, {"name", game->settings.name}, {"players", game->players.size()}};
        } else {
            item["game"] = nullptr;
        }
        players.push_back(std::move(item));
    }
    return nlohmann::json{{"players", std::move(players)}};
}

AdminService::Answer AdminService::bans() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& ban : services_.bans->list(now())) {
        // The account may no longer exist while its ban is still listed. A placeholder name keeps
        // the entry visible, and the user ID still identifies it.
        const auto account = services_.accounts->find(ban.user);
        list.push_back(ban_json(ban, account ? account->name.text() : std::string("(no such account)")));
    }
    return nlohmann::json{{"bans", std::move(list)}};
}

// ---------------------------------------------------------------------------------------------
// Ending a player's access

std::vector<std::string> AdminService::cut_off(UserId user) {
    services_.online->hang_up(user);
    std::vector<std::string> failures;
    if (auto revoked = services_.login_tokens->revoke_user(user); !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    if (services_.web_sessions) {
        if (auto revoked = services_.web_sessions->revoke_user(user); !revoked) {
            failures.push_back(revoked.error().to_string());
        }
    }
    return failures;
}

// Ends the lobby connections only. Login tokens and web sessions are untouched and no ban is
// stored, so kicking alone does not keep a player out.
AdminService::Answer AdminService::kick(const ControlRequest& request, const ControlPeer& peer) {
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    // Two layers: the outer result fails when the argument is malformed, and the inner optional is
    // empty when it was not given. The reason is checked before hang_up, so a refused one
    // disconnects nobody.
    auto reason = request.optional_text("reason");
    if (!reason) {
        return std::unexpected(std::move(reason.error()));
    }
    std::string shown_reason;
    if (*reason) {
        auto checked = check_ban_reason(**reason);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        shown_reason = std::move(*checked);
    }
    // A player with no connection is not an error: the answer then says 0 connections ended. The
    // reason goes into the security line only, not into the answer.
    const std::size_t ended = services_.online->hang_up(account->id);
    security_line(fmt::format("kick {} (user ID {}): {} lobby connection{} ended{}{}", account->name, account->id, ended,
                              ended == 1 ? "" : "s", shown_reason.empty() ? "" : "; reason: ", shown_reason),
                  peer);
    return nlohmann::json{{"name", account->name.text()}, {"connections_ended", ended}};
}

// Works in a fixed order: check the arguments, save the ban, cut the player off, write the
// security line. A failure up to and including the save returns an error with no session touched;
// a later one only adds a warning.
AdminService::Answer AdminService::ban(const ControlRequest& request, const ControlPeer& peer) {
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    auto length = request.optional_text("for");
    auto reason = request.optional_text("reason");
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    if (!reason) {
        return std::unexpected(std::move(reason.error()));
    }
    // Starts with no end and an empty reason, which is what stays when "for" and "reason" are not
    // given.
    Ban ban{account->id, now(), std::nullopt, {}};
    if (*length) {
        auto seconds = parse_ban_duration(**length);
        if (!seconds) {
            return std::unexpected(std::move(seconds.error()));
        }
        // The end is counted from the stored start, not from a second reading of the clock. A ban
        // since 1000000 for 3600 seconds ends at 1003600.
        ban.until = ban.since + *seconds;
    }
    if (*reason) {
        auto checked = check_ban_reason(**reason);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        ban.reason = std::move(*checked);
    }
    // Must come before cut_off. In the other order a player who was just disconnected could log in
    // again before the ban was there to stop them.
    if (auto saved = services_.bans->ban(ban); !saved) {
        return std::unexpected(saved.error().to_string());
    }
    const auto failures = cut_off(account->id);
    security_line(fmt::format("ban {} (user ID {}) {}{}{}", account->name, account->id,
                              ban.until ? fmt::format("until {}", web::utc_minute(*ban.until)) : "with no end",
                              ban.reason.empty() ? "" : "; reason: ", ban.reason),
                  peer);
    nlohmann::json answer = ban_json(ban, account->name.text());
    if (!failures.empty()) {
        // The ban is in force (every log-in checks it); only the clean-up of the files lags.
        answer["warning"] = fmt::format("the ban is in force, but not every session could be ended in the files: {}",
                                        joined(failures));
    }
    return answer;
}

AdminService::Answer AdminService::unban(const ControlRequest& request, const ControlPeer& peer) {
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    auto removed = services_.bans->unban(account->id);
    if (!removed) {
        return std::unexpected(removed.error().to_string());
    }
    // The store reports separately whether there was a ban to lift. Lifting none is an error, so a
    // mistyped name does not look like a success, and no security line is written.
    if (!*removed) {
        return std::unexpected(fmt::format("{} is not banned", account->name));
    }
    security_line(fmt::format("unban {} (user ID {})", account->name, account->id), peer);
    return nlohmann::json{{"name", account->name.text()}};
}

// ---------------------------------------------------------------------------------------------
// Credentials

std::expected<std::string, std::string> AdminService::random_password() {
    std::string password;
    password.reserve(kRandomPasswordLength);
    std::array<std::uint8_t, 64> bytes{};
    // Held for the whole draw, so that two calls at once do not use the entropy source at the same
    // time.
    std::lock_guard guard(entropy_mutex_);
    while (password.size() < kRandomPasswordLength) {
        if (auto drawn = entropy_->fill(bytes); !drawn) {
            wipe_bytes(bytes);
            wipe_string(password);
            return std::unexpected(fmt::format("no password could be drawn: {}", drawn.error().text));
        }
        // Rejection keeps every symbol equally likely: 56 symbols, bytes below 224 only.
        const std::size_t usable = 256 - 256 % kPasswordAlphabet.size();
        // Each symbol has exactly four byte values: 0, 56, 112 and 168 all give "a", and 60 gives
        // "e". A byte of 230 is skipped. Without the skip, the 32 values from 224 up would give
        // the first 32 symbols a fifth chance. The length test drops the bytes left over once the
        // password is full.
        for (std::uint8_t byte : bytes) {
            if (byte < usable && password.size() < kRandomPasswordLength) {
                password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
            }
        }
    }
    wipe_bytes(bytes);
    return password;
}

// Sets the given password, or a drawn one when none is given, then revokes web sessions and login
// tokens, removes push subscriptions and issues a new recovery code. Nothing is changed until the
// password has been accepted. After that, a failing step becomes a warning, because the new
// password already applies and the administrator must still be told it.
AdminService::Answer AdminService::reset_password(const ControlRequest& request, const ControlPeer& peer) {
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    // Has to come before the password is looked at, so that a companion gets the hint to use its
    // owner's account and not a complaint about the password.
    if (services_.accounts->owner_of(account->id)) {
        return std::unexpected(
            fmt::format("{} is a companion and has no password of its own: reset its owner's", account->name));
    }
    auto given = request.optional_text("password");
    if (!given) {
        return std::unexpected(std::move(given.error()));
    }
    std::string password;
    // Only a password given by the administrator goes through the website's rules; a drawn one
    // comes from the alphabet above and has a fixed length.
    if (*given) {
        password = std::move(**given);
        wipe_string(**given);
        if (auto problem = chosen_password_problem(account->name.text(), password)) {
            wipe_string(password);
            return std::unexpected(std::move(*problem));
        }
    } else {
        auto drawn = random_password();
        if (!drawn) {
            return std::unexpected(std::move(drawn.error()));
        }
        password = std::move(*drawn);
    }
    // The turning point of the reset: an error here returns with sessions, tokens and recovery
    // code as they were. Revoking first could log a player out without giving them a new password.
    auto changed = services_.accounts->set_password(account->id, password);
    if (!changed) {
        wipe_string(password);
        return std::unexpected(changed.error().to_string());
    }
    // As the website's reset: whoever knew the old password loses every way back in.
    std::vector<std::string> failures;
    // A default-built std::expected<void, TokenError> counts as success, so a server without web
    // sessions adds no failure here.
    if (auto revoked = services_.web_sessions ? services_.web_sessions->revoke_user(account->id)
                                              : std::expected<void, TokenError>();
        !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    if (auto revoked = services_.login_tokens->revoke_user(account->id); !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    if (services_.push) {
        if (auto removed = services_.push->remove_all(account->id); !removed) {
            failures.push_back(removed.error().to_string());
        }
    }
    // The JSON takes its own copy, so the local string can be wiped straight away. handle_line
    // wipes the copy in the answer.
    nlohmann::json answer = {{"name", account->name.text()}, {"password", password}};
    wipe_string(password);
    if (services_.recovery) {
        // "recovery_code" is in the answer only when a new one was issued. If that fails, the
        // warning says that the old code was not replaced.
        if (auto code = services_.recovery->issue(account->id)) {
            answer["recovery_code"] = code->display();
        } else {
            failures.push_back(fmt::format("the old recovery code could not be replaced: {}", code.error()));
        }
    }
    security_line(fmt::format("reset-password {} (user ID {})", account->name, account->id), peer);
    if (!failures.empty()) {
        answer["warning"] = fmt::format("the password is changed, but: {}", joined(failures));
    }
    return answer;
}

// Issues a new code and leaves the password and sessions alone. The test for the recovery store
// comes first because everything after it is pointless without the website.
AdminService::Answer AdminService::recovery_code(const ControlRequest& request, const ControlPeer& peer) {
    if (!services_.recovery) {
        return std::unexpected(std::string("recovery codes belong to the website, which this server does not run"));
    }
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    if (services_.accounts->owner_of(account->id)) {
        return std::unexpected(fmt::format("{} is a companion and has no password to recover", account->name));
    }
    auto code = services_.recovery->issue(account->id);
    if (!code) {
        return std::unexpected(code.error().to_string());
    }
    security_line(fmt::format("recovery-code {} (user ID {})", account->name, account->id), peer);
    return nlohmann::json{{"name", account->name.text()}, {"recovery_code", code->display()}};
}

// ---------------------------------------------------------------------------------------------
// Accounts

nlohmann::json AdminService::what_delete_removes(const VerifiedAccount& account) const {
    std::vector<UserId> users{account.id};
    nlohmann::json companions = nlohmann::json::array();
    for (const auto& companion : services_.accounts->companions_of(account.id)) {
        users.push_back(companion.id);
        companions.push_back(companion.name.text());
    }
    const std::uint64_t at = now();
    std::size_t tokens = 0;
    std::size_t sessions = 0;
    std::size_t relations = 0;
    std::size_t devices = 0;
    bool code = false;
    bool banned = false;
    std::size_t connections = 0;
    nlohmann::json game = nullptr;
    // The counts are sums over all these users: with tokens of 1, 0 and 2 for an owner and two
    // companions, "login_tokens" is 3. "recovery_code" and "ban" are true if at least one user has
    // one.
    for (UserId user : users) {
        tokens += services_.login_tokens->expiries(user, at).size();
        sessions += services_.web_sessions ? services_.web_sessions->expiries(user, at).size() : 0;
        relations += services_.friends->list(user).size();
        devices += services_.push ? services_.push->subscriptions(user).size() : 0;
        code = code || (services_.recovery && services_.recovery->has_code(user));
        banned = banned || services_.bans->active(user, at).has_value();
        // Only the first game found is reported, with the account itself asked before its
        // companions.
        if (auto in_game = services_.games->game_of(user); in_game && game.is_null()) {
            game = {{"id", in_game->id}, {"name", in_game->settings.name}};
        }
    }
    // Goes through the online list once, outside the loop over users. A companion's connection is
    // matched by its owner field, so each connection counts once.
    for (const auto& player : services_.online->list()) {
        connections += player.user == account.id || player.owner == account.id ? 1 : 0;
    }
    return {{"name", account.name.text()},   {"user_id", account.id.value}, {"companions", std::move(companions)},
            {"login_tokens", tokens},        {"web_sessions", sessions},     {"friend_relations", relations},
            {"push_devices", devices},       {"recovery_code", code},        {"ban", banned},
            {"lobby_connections", connections}, {"game", std::move(game)}};
}

// Without the "yes" flag this is a rehearsal: it answers with "would_remove" and deletes nothing.
// With the flag it removes the account and its companions from all the stores passed on below.
AdminService::Answer AdminService::delete_account(const ControlRequest& request, const ControlPeer& peer) {
    auto account = player_named(request);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    auto confirmed = request.flag("yes");
    if (!confirmed) {
        return std::unexpected(std::move(confirmed.error()));
    }
    // A companion cannot be deleted alone. The owner's name is looked up for the message, with a
    // neutral wording in case that account is not found.
    if (auto owner = services_.accounts->owner_of(account->id)) {
        const auto owner_account = services_.accounts->find(*owner);
        return std::unexpected(fmt::format("{} is a companion of {}: delete that account, which takes its companions",
                                           account->name, owner_account ? owner_account->name.text() : "another account"));
    }
    // Must be taken before the removal, since afterwards there would be nothing left to count. The
    // same listing serves the rehearsal and the final answer.
    nlohmann::json listing = what_delete_removes(*account);
    if (!*confirmed) {
        return nlohmann::json{{"deleted", false}, {"would_remove", std::move(listing)}};
    }
    // The account store decides: once the account is gone from it (and the ledger holds the
    // deletion), the deletion stands, and whatever the other stores could not write now is
    // finished at the next start.
    auto removed = remove_account_everywhere(
        {services_.accounts, services_.login_tokens, services_.friends, services_.bans, services_.friend_service,
         services_.online, services_.web_sessions, services_.recovery, services_.push},
        account->id, now());
    if (!removed) {
        return std::unexpected(removed.error().to_string());
    }
    // The removed list includes the account itself, hence the minus one: a size of 3 reads "with 2
    // companions", 2 reads "with 1 companion" and 1 reads "with 0 companions". The line is written
    // before the failures are looked at, so a deletion that is only partly on disk is recorded
    // too.
    const std::vector<std::string>& failures = removed->failures;
    security_line(fmt::format("delete-account {} (user ID {}) with {} compan{}", account->name, account->id,
                              removed->removed.size() - 1, removed->removed.size() == 2 ? "ion" : "ions"),
                  peer);
    // This is reported as an error although the account is gone. A caller must read the text and
    // not take "ok": false to mean that nothing happened.
    if (!failures.empty()) {
        return std::unexpected(fmt::format(
            "{} is deleted and cannot log in, but some files could not be written yet ({}); they are finished at the "
            "next start",
            account->name, joined(failures)));
    }
    return nlohmann::json{{"deleted", true}, {"removed", std::move(listing)}};
}

// Creates an account from a name and a password, both required; no password is drawn here. The
// answer gives the new user ID and the path of the account store but does not repeat the password.
AdminService::Answer AdminService::add_account(const ControlRequest& request, const ControlPeer& peer) {
    auto text = request.text("name");
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto name = AccountName::parse(*text);
    if (!name) {
        return std::unexpected(name.error().to_string());
    }
    auto given = request.text("password");
    if (!given) {
        return std::unexpected(std::move(given.error()));
    }
    // The password is judged by what the game accepts, through Password::create, and not by
    // chosen_password_problem. The request's text is wiped right after, before the result is
    // tested, so the refusal path wipes it as well.
    auto password = Password::create(*given);
    wipe_string(*given);
    if (!password) {
        return std::unexpected(fmt::format("password not usable in the game: {}", password.error().to_string()));
    }
    // There is no separate look-up of the name beforehand. The store's own answer decides, and its
    // error is passed on as text.
    auto created = services_.accounts->create(*name, password->view());
    if (!created) {
        return std::unexpected(created.error().to_string());
    }
    security_line(fmt::format("add-account {} (user ID {})", name->text(), *created), peer);
    return nlohmann::json{{"name", name->text()}, {"user_id", created->value}, {"accounts", services_.accounts->path().string()}};
}

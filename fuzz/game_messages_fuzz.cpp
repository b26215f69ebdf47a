// The game requests: "gpsc", "gqwk", "gset" (kick or settings), "gdel", "glea" and "gsea". The
// first byte picks the tag, the second whether the packet carries a code (odd: the next four
// bytes), the rest is the body. What a request carries ends up in the "+mgm" push that other
// players get, so every game built from a parsed request must encode as a push without an
// internal fault.

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "games.hpp"
#include "lobby/fields.hpp"
#include "lobby/game_messages.hpp"

namespace {

const GameHost kHost{UserId{kGameHostUserId}, IpAddress::v4(0xC0000207)};

template <class T>
bool refused(const std::expected<T, MessageError>& parsed) {
    if (parsed) {
        return false;
    }
    fuzz::check(!parsed.error().to_string().empty(), "a refusal without text");
    return true;
}

Player player_with(UserId user, std::string params, std::uint32_t flags) {
    Player player;
    player.name = fmt::format("Player{}", user.value);
    player.params = std::move(params);
    player.flags = flags;
    player.user = user;
    player.address = virtual_address(user);
    player.local_address = player.address;
    return player;
}

void check_push(const GameView& game) {
    const Packet push = GamePush{game, kHost}.to_packet();  // throws on a value that cannot stand
    fuzz::check(push.tag == Tag("+mgm") && push.code.is_zero(), "a game push with another tag or code");
    auto fields = Fields::parse(push.body, FieldLimits{1024, 32, 1024});
    fuzz::check(fields.has_value(), "a game push that is not a field list");
}

void gpsc(const Packet& p) {
    auto r = GpscRequest::parse(p);
    if (refused(r)) {
        return;
    }
    GameDirectory games;
    auto game = games.create(player_with(UserId{1}, r->params, r->flags), r->settings);
    fuzz::check(game.has_value() == r->settings.valid(), "the directory and the settings disagree");
    if (game) {
        check_push(*game);
    }
}

void gqwk(const Packet& p) {
    auto r = GqwkRequest::parse(p);
    if (refused(r)) {
        return;
    }
    GameDirectory games;
    GameSettings open;
    open.min_size = 1;
    open.max_size = 9;
    (void)games.create(player_with(UserId{1}, "", 0), open);
    auto game = games.quick_join(player_with(UserId{2}, r->params, r->flags));
    fuzz::check(game.has_value() && game->players.size() == 2, "a quick match with room refused");
    check_push(*game);
}

void gset(const Packet& p) {
    auto r = GsetRequest::parse(p);
    if (refused(r)) {
        return;
    }
    if (const auto* kick = std::get_if<GsetKick>(&r->change)) {
        fuzz::check(!kick->name.empty() && kick->name.size() <= 35, "a kick name of the wrong length");
        return;
    }
    const auto& change = std::get<GsetSettings>(r->change);
    GameDirectory games;
    GameSettings open;
    open.min_size = 1;
    open.max_size = 4;
    const auto created = games.create(player_with(UserId{1}, "", 0), open);
    auto changed = games.change_settings(UserId{1}, created->id, change.settings);
    if (changed) {
        check_push(*changed);
    }
}

void gdel(const Packet& p) { (void)refused(GdelRequest::parse(p)); }
void gsea(const Packet& p) { (void)refused(GseaCancel::parse(p)); }

struct Route {
    Tag tag;
    void (*parse)(const Packet&);
};

constexpr Route kRoutes[] = {{Tag("gpsc"), gpsc}, {Tag("gqwk"), gqwk}, {Tag("gset"), gset},
                             {Tag("gdel"), gdel}, {Tag("glea"), gdel}, {Tag("gsea"), gsea}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const Route& route = kRoutes[input.byte() % std::size(kRoutes)];
    route.parse(fuzz::request_packet(input, route.tag));
    return 0;
}

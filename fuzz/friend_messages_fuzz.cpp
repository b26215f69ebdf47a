// The buddy requests: "fupd" and "fflu" with their name lists, and the catalogue's "fget" and
// "fupr" beside them. The first byte picks the tag, the second whether the packet carries a code
// (odd: the next four bytes), the rest is the body. Every list that parses holds at most 100
// names, each non-empty printable text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "lobby/friend_messages.hpp"
#include "lobby/messages.hpp"

namespace {

void check_names(const std::vector<std::string>& list) {
    fuzz::check(list.size() <= kMaxListedNames, "more names than a list may hold");
    for (const std::string& name : list) {
        fuzz::check(!name.empty(), "an empty name in a list");
        fuzz::check(std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }),
                    "a name with a byte outside printable text");
    }
}

template <class T>
bool refused(const std::expected<T, MessageError>& parsed) {
    if (parsed) {
        return false;
    }
    fuzz::check(!parsed.error().to_string().empty(), "a refusal without text");
    return true;
}

void fupd(const Packet& p) {
    auto r = FupdRequest::parse(p);
    if (refused(r)) {
        return;
    }
    if (const auto* set = std::get_if<FupdRequest::Set>(&r->form)) {
        check_names(set->names);
        return;
    }
    const auto& change = std::get<FupdRequest::Change>(r->form);
    check_names(change.add);
    check_names(change.remove);
}

void fflu(const Packet& p) {
    auto r = FfluRequest::parse(p);
    if (refused(r)) {
        return;
    }
    for (const auto* list : {&r->accept, &r->invite, &r->cancel, &r->block, &r->unblock}) {
        check_names(*list);
    }
}

void fget(const Packet& p) { (void)refused(FgetRequest::parse(p)); }

void fupr(const Packet& p) {
    auto r = FuprRequest::parse(p);
    if (refused(r)) {
        return;
    }
    const Packet push = PresencePush::presence_push(FriendEntry{"Someone", status_code(Presence{r->presence, r->join})})
                            .to_packet();
    fuzz::check(Fields::parse(push.body, kLobbyFieldLimits).has_value(), "a presence push that is not a field list");
}

struct Route {
    Tag tag;
    void (*parse)(const Packet&);
};

constexpr Route kRoutes[] = {{Tag("fupd"), fupd}, {Tag("fflu"), fflu}, {Tag("fget"), fget}, {Tag("fupr"), fupr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const Route& route = kRoutes[input.byte() % std::size(kRoutes)];
    route.parse(fuzz::request_packet(input, route.tag));
    return 0;
}

/*
 * Reads the two buddy-list requests out of packets and builds the friend-list reply and the
 * presence push. Both parsers take the same path: the fields are read, the TAG is checked, and
 * then names() splits each list, with the first error ending the parse. Both outgoing packets
 * carry their entries as one comma-separated text made by entry_list().
 */
#include "lobby/friend_messages.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace {

constexpr std::array<std::string_view, 4> kFupdKeys{"TAG", "ADD", "DELETE", "SET"};
constexpr std::array<std::string_view, 6> kFfluKeys{"TAG", "ACPT", "INV", "CINV", "BLCK", "UBLK"};

bool is_visible(std::string_view part) {
    // Accepts 0x20 to 0x7E, the space included. An empty part passes too, so names() tests for
    // that itself.
    for (const char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// The buddy requests name the list they work on; the game only ever has the friends list, F.
std::expected<void, MessageError> check_list_tag(const Fields& fields) {
    const auto tag = fields.get("TAG");
    if (!tag) {
        return std::unexpected(MessageError::missing_field("TAG"));
    }
    if (*tag != "F") {
        return std::unexpected(MessageError::invalid_value("TAG"));
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, MessageError> names(const Fields& fields, std::string_view key) {
    std::vector<std::string> result;
    const auto value = fields.get(key);
    // A missing key and an empty value both mean an empty list, not an error.
    if (!value || value->empty()) {
        return result;
    }
    std::string_view rest = *value;
    while (true) {
        // The text is split before quotes are looked at, so quotes do not protect a comma: A,"B C"
        // gives A and B C, but "A,B" is cut into two parts that keep one quote each.
        const std::size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
            part = part.substr(1, part.size() - 2);
        }
        // The count is tested before adding, so exactly kMaxListedNames names are accepted. A
        // trailing comma leaves an empty last part and is refused: "A," is an error, not a list of
        // one.
        if (result.size() == kMaxListedNames || part.empty() || !is_visible(part)) {
            return std::unexpected(MessageError::invalid_value(key));
        }
        result.emplace_back(part);
        if (comma == std::string_view::npos) {
            return result;
        }
        rest.remove_prefix(comma + 1);
    }
}

std::uint32_t status_code(Presence presence) {
    // The mask clears the bit worth 8, so that this bit comes from `join` alone. A presence of 13
    // without join gives 5, and 5 with join gives 13.
    const std::uint32_t without_join = presence.presence & 0xFFF7u;
    return presence.join ? (without_join | 8u) : without_join;
}

std::string entry_list(std::span<const FriendEntry> entries) {
    std::string text;
    for (const auto& entry : entries) {
        // Names and codes alternate in one comma-separated text, so a comma inside a name would
        // shift every pair after it. Such a name is a fault in the program and throws. Two entries
        // give a text like A1,5,B2,8, and no entries give an empty one.
        if (entry.name.find_first_of(", \"") != std::string::npos) {
            throw std::logic_error("account names have no separators");
        }
        if (!text.empty()) {
            text += ',';
        }
        text += fmt::format("{},{}", entry.name, entry.code);
    }
    return text;
}

std::expected<FupdRequest, MessageError> FupdRequest::parse(const Packet& packet, const FieldLimits& limits) {
    auto fields = request_fields(packet, kFupdKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    if (auto tag = check_list_tag(*fields); !tag) {
        return std::unexpected(tag.error());
    }
    // The presence of SET decides, even with an empty value, which gives a Set with no names. ADD
    // or DELETE beside it is refused even when empty, and the error names SET. Without SET, absent
    // ADD and DELETE give a Change with two empty lists.
    if (fields->get("SET")) {
        if (fields->get("ADD") || fields->get("DELETE")) {
            return std::unexpected(MessageError::invalid_value("SET"));
        }
        auto wanted = names(*fields, "SET");
        if (!wanted) {
            return std::unexpected(wanted.error());
        }
        return FupdRequest{Set{std::move(*wanted)}};
    }
    auto add = names(*fields, "ADD");
    if (!add) {
        return std::unexpected(add.error());
    }
    auto remove = names(*fields, "DELETE");
    if (!remove) {
        return std::unexpected(remove.error());
    }
    return FupdRequest{Change{std::move(*add), std::move(*remove)}};
}

std::expected<FfluRequest, MessageError> FfluRequest::parse(const Packet& packet, const FieldLimits& limits) {
    auto fields = request_fields(packet, kFfluKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    if (auto tag = check_list_tag(*fields); !tag) {
        return std::unexpected(tag.error());
    }
    FfluRequest request;
    // Pairs each key with the member that receives its names. The lists are read in this order, so
    // with several bad ones the first in the table is reported, and the partly filled request is
    // dropped.
    const std::array<std::pair<std::string_view, std::vector<std::string>*>, 5> lists{{
        {"ACPT", &request.accept},
        {"INV", &request.invite},
        {"CINV", &request.cancel},
        {"BLCK", &request.block},
        {"UBLK", &request.unblock},
    }};
    for (const auto& [key, list] : lists) {
        auto parsed = names(*fields, key);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        *list = std::move(*parsed);
    }
    return request;
}

Packet FriendListReply::to_packet() const {
    // With no friends the F field is still sent, with an empty value.
    return Packet{Tag("fget"), kZeroCode, Fields().with("F", entry_list(entries)).encode()};
}

Packet PresencePush::to_packet() const {
    return Packet{Tag("+fup"), kZeroCode,
                  Fields().with("FLUP", refresh ? "1" : "0").with("PRES", entry_list(entries)).encode()};
}

// Field lists: any body either parses or is refused with a numbered field, and every list that
// parses satisfies the invariants (so `with` accepts each item again) and survives an encoding
// round trip unchanged.

#include <cstdint>

#include "fuzz_support.hpp"
#include "lobby/fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::uint8_t shape = input.byte();
    // Mostly the lobby's limits; sometimes small ones so that every limit is reached.
    FieldLimits limits = kLobbyFieldLimits;
    if ((shape & 0x80) == 0) {
        limits.max_items = std::size_t{1} + (shape & 0x07u);
        limits.max_key = std::size_t{1} + (shape >> 3 & 0x07u);
        limits.max_value = (shape & 0x40u) != 0 ? 8 : 0;
    }
    const auto body = input.rest();

    auto parsed = Fields::parse(body, limits);
    if (!parsed) {
        const FieldError& error = parsed.error();
        const bool numbered = error.kind != FieldError::Kind::NotTerminated &&
                              error.kind != FieldError::Kind::DataAfterNul;
        fuzz::check(!numbered || error.field >= 1, "a field error without its field number");
        fuzz::check(!error.to_string().empty(), "a field error without text");
        return 0;
    }
    fuzz::check(parsed->size() <= limits.max_items, "more items than the limit");

    Fields rebuilt;
    for (const auto& item : parsed->items()) {
        fuzz::check(item.key.size() <= limits.max_key && item.value.size() <= limits.max_value,
                    "an item over the limits");
        rebuilt.with(item.key, item.value);  // throws on a broken invariant
        fuzz::check(parsed->get(item.key) == item.value, "get misses an item");
    }
    fuzz::check(rebuilt == *parsed, "rebuilding the list changed it");

    const auto encoded = parsed->encode();
    auto again = Fields::parse(encoded, kLobbyFieldLimits);
    fuzz::check(again.has_value() && *again == *parsed, "the encoding does not parse back to the list");
    return 0;
}

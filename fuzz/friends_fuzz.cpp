// The friends file: whatever the file holds, opening the store on it either fails with a message
// or gives exactly the relations that parse_relations reads, which render back to a text that
// parses to the same set, and whose standings agree with the relations.

#include <cstdint>

#include "friends.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto path = scratch.file("friends.txt", bytes);

    auto store = MemoryFriends::open(path);
    auto parsed = parse_relations(fuzz::as_text(bytes));
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    // The store may still refuse what parses (text that is not UTF-8), never the reverse.
    fuzz::check(parsed.has_value(), "the store loaded a file that does not parse");
    fuzz::check((*store)->len() == parsed->size(), "the store lost or invented relations");

    const auto again = parse_relations(render_relations(*parsed));
    fuzz::check(again.has_value() && *again == *parsed, "the rendered file does not parse back to the set");

    for (const Relation& relation : *parsed) {
        const Standing standing = (*store)->standing(relation.a, relation.b);
        switch (relation.kind) {
            case RelationKind::Friend: fuzz::check(standing.friends, "a friendship not seen"); break;
            case RelationKind::Request: fuzz::check(standing.request_sent, "a request not seen"); break;
            case RelationKind::Block: fuzz::check(standing.blocking, "a block not seen"); break;
        }
        fuzz::check(!(*store)->list(relation.a).empty(), "a related user with an empty list");
    }
    return 0;
}

// The bans file, ban reasons and durations: opening the store on any file, at the start of time,
// now or at the end of time, either fails with a message or gives exactly the bans that
// parse_bans reads less those already over, and what parses renders back to the same bans. A
// reason and a duration taken from the input are either refused or make a ban that the file
// keeps exactly, in force for that long, and an unban that the file forgets.
//
// Input: one byte choosing the time, a length byte and the reason, a length byte and the
// duration, then the file.

#include <cstdint>

#include "bans.hpp"
#include "fuzz_support.hpp"
#include "private_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const std::uint8_t when = input.byte();
    const std::uint64_t now = fuzz::time_of(when, 86400);
    const std::string_view reason_text = fuzz::as_text(input.sized());
    const std::string_view duration_text = fuzz::as_text(input.sized());
    const auto bytes = input.rest();
    const auto path = scratch.file("bans.txt", bytes);

    auto parsed = parse_bans(fuzz::as_text(bytes));
    if (parsed) {
        fuzz::check(parse_bans(render_bans(*parsed)) == parsed, "the rendered file does not parse back to the bans");
    }
    auto store = MemoryBans::open(path, now);
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    fuzz::check(parsed.has_value(), "the store loaded a file that does not parse");
    std::size_t in_force = 0;
    for (const auto& [user, ban] : *parsed) {
        fuzz::check(ban.until.value_or(ban.since) >= ban.since, "a ban that ends before it begins");
        if (ban.in_force(now)) {
            ++in_force;
            fuzz::check((*store)->active(user, now) == ban, "a ban in force not seen");
        }
    }
    fuzz::check((*store)->len() == in_force, "the store kept an ended ban or lost one in force");
    fuzz::check((*store)->list(now).size() == in_force, "list disagrees with the bans in force");

    const auto reason = check_ban_reason(reason_text);
    const auto duration = parse_ban_duration(duration_text);
    if (duration) {
        fuzz::check(*duration > 0 && *duration <= 36525ull * 86400, "a duration out of range");
    }
    if (!reason || now == UINT64_MAX) {
        return 0;
    }
    fuzz::check(reason->size() <= kMaxBanReason, "a reason over the limit accepted");
    const UserId user{std::uint32_t{1} + when};
    Ban ban{user, now, std::nullopt, *reason};
    if (duration) {
        ban.until = now + *duration;
    }
    fuzz::check((*store)->ban(ban).has_value(), "a valid ban was refused");
    fuzz::check((*store)->active(user, now) == ban, "a fresh ban not in force");
    auto reopened = MemoryBans::open(path, now);
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check((*reopened)->active(user, now) == ban, "the saved file lost or changed the ban");
    fuzz::check((*reopened)->len() == (*store)->len(), "reopening changed the number of bans");
    if (duration) {
        fuzz::check(!(*reopened)->active(user, now + *duration), "a ban still in force after its end");
    }

    fuzz::check((*reopened)->unban(user) == true, "the ban to remove was not found");
    auto after = MemoryBans::open(path, now);
    fuzz::check(after.has_value() && !(*after)->active(user, now), "the file still holds the removed ban");
    return 0;
}

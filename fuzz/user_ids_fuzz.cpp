// The user-ID ledger: opening it on any file either fails with a message or gives a floor above
// "next" and every deleted ID and never past the last ID. Whatever it loaded, raising it,
// recording a deletion and taking it back are saved in a file that opens again to the same
// floor and deletions, and the floor never goes down.
//
// Input: four bytes giving the ID to raise to, one choosing the ID to delete, then the file.

#include <cstdint>

#include "fuzz_support.hpp"
#include "user_ids.hpp"

namespace {

void check_same(const UserIdLedger& saved, const UserIdLedger& reopened, const char* what) {
    fuzz::check(reopened.floor() == saved.floor() && reopened.deleted() == saved.deleted(), what);
}

UserIdLedger reopen(const std::filesystem::path& path) {
    auto ledger = UserIdLedger::open(path);
    fuzz::check(ledger.has_value(), "the ledger cannot open the file it wrote");
    return std::move(*ledger);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const std::uint64_t high = input.u16();
    const std::uint64_t raise_to = high << 16 | input.u16();
    const std::uint8_t pick = input.byte();
    const auto bytes = input.rest();
    const auto path = scratch.file(kUserIdsFileName, bytes);

    auto opened = UserIdLedger::open(path);
    if (!opened) {
        fuzz::check(!opened.error().empty(), "a load failure without a message");
        return 0;
    }
    UserIdLedger ledger = std::move(*opened);
    const std::uint64_t floor = ledger.floor();
    fuzz::check(floor >= 1 && floor <= kUserIdsSpent, "a floor out of range");
    for (const auto& [id, when] : ledger.deleted()) {
        fuzz::check(id.value < floor, "a deleted ID at or above the floor");
    }

    fuzz::check(ledger.raise(raise_to).has_value(), "raising failed");
    fuzz::check(ledger.floor() >= floor && ledger.floor() >= std::min(raise_to, kUserIdsSpent), "raising did not raise");
    check_same(ledger, reopen(path), "the raised ledger was not saved");

    const UserId deleted{std::uint32_t{pick} * 8388607u + 1};  // 1 to 2139095286: the whole range
    const std::uint64_t before_delete = ledger.floor();
    const UserId ids[] = {deleted};
    fuzz::check(ledger.record_deleted(ids, 1'800'000'000).has_value(), "recording a deletion failed");
    fuzz::check(ledger.is_deleted(deleted) && ledger.floor() > deleted.value, "the deletion is not recorded");
    fuzz::check(ledger.floor() >= before_delete, "a deletion lowered the floor");
    check_same(ledger, reopen(path), "the deletion was not saved");

    const std::uint64_t before_forget = ledger.floor();
    fuzz::check(ledger.forget_deleted(ids).has_value(), "taking a deletion back failed");
    fuzz::check(!ledger.is_deleted(deleted) && ledger.floor() == before_forget, "taking back changed the floor");
    check_same(ledger, reopen(path), "the deletion taken back was not saved");
    return 0;
}

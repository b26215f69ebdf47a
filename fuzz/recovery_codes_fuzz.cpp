// The recovery-code file: opening the store on any file fails with a message or loads at most
// one code a line. A code issued then is saved in a file that opens again with the same number
// of codes and matches it; a reset with it leaves a file where only the next code matches.
//
// Input: one byte choosing the user, then the file.

#include <cstdint>

#include "fuzz_support.hpp"
#include "private_file.hpp"
#include "random.hpp"
#include "recovery_codes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const UserId user{std::uint32_t{1} + input.byte()};
    const auto bytes = input.rest();
    const auto path = scratch.file("recovery-codes.txt", bytes);

    auto store = MemoryRecoveryCodes::open(path, FakeEntropy().boxed());
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    fuzz::check((*store)->len() <= split_lines(fuzz::as_text(bytes)).size(), "more codes than lines");

    auto code = (*store)->issue(user);
    fuzz::check(code.has_value(), "issuing into a loaded store failed");
    fuzz::check((*store)->matches(user, *code), "a fresh code does not match");

    auto reopened = MemoryRecoveryCodes::open(path, FakeEntropy().boxed());
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check((*reopened)->len() == (*store)->len(), "reopening changed the number of codes");
    fuzz::check((*reopened)->matches(user, *code), "the saved file lost the code");

    auto next = (*reopened)->replace(user, *code);
    fuzz::check(next.has_value(), "a reset with the current code failed");
    auto after = MemoryRecoveryCodes::open(path, FakeEntropy().boxed());
    fuzz::check(after.has_value(), "the store cannot open the file it wrote on a reset");
    fuzz::check(!(*after)->matches(user, *code) || code->hash().same_as(next->hash()), "a used code still matches");
    fuzz::check((*after)->matches(user, *next), "the next code was not saved");
    return 0;
}

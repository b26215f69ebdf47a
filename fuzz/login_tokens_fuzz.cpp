// The login-token file: opening the store on any file, at the start of time, now or at the end
// of time, either fails with a message or loads at most one entry per line. A token issued then
// must be saved in a file that opens again to the same number of entries and still knows it.
//
// Input: one byte choosing the time, then the file.

#include <cstdint>
#include <limits>

#include "fuzz_support.hpp"
#include "login_tokens.hpp"
#include "private_file.hpp"
#include "random.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const std::uint8_t when = input.byte();
    const std::uint64_t now = fuzz::time_of(when, 1);
    const auto bytes = input.rest();
    const auto path = scratch.file("login-tokens.txt", bytes);

    auto store = MemoryLoginTokens::open(path, now, FakeEntropy().boxed());
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    fuzz::check((*store)->len() <= split_lines(fuzz::as_text(bytes)).size(), "more entries than lines");

    const UserId user{std::uint32_t{1} + when};
    auto token = (*store)->issue(user, now);
    fuzz::check(token.has_value(), "issuing into a loaded store failed");
    const bool valid = now < std::numeric_limits<std::uint64_t>::max();
    fuzz::check((*store)->owner(*token, now) == (valid ? std::optional(user) : std::nullopt),
                "a fresh token without its owner");

    auto reopened = MemoryLoginTokens::open(path, now, FakeEntropy().boxed());
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check((*reopened)->len() <= (*store)->len(), "reopening invented entries");
    fuzz::check((*reopened)->owner(*token, now) == (*store)->owner(*token, now), "the saved file lost the token");
    if (valid) {
        fuzz::check((*reopened)->len() == (*store)->len(), "reopening lost entries");
    }
    return 0;
}

// Typed recovery codes: the reader takes exactly what a second reading of the rules takes (ASCII
// blanks and "-" skipped, lower case as upper case, I and L as 1, O as 0, twenty symbols of the
// alphabet and nothing else), and a code it reads is shown in five groups that read back to it.

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "recovery_codes.hpp"

namespace {

// The rules read afresh: the twenty symbols, or nothing.
std::optional<std::string> symbols_of(std::string_view typed) {
    std::string symbols;
    for (char c : typed) {
        if (std::string_view(" \t\n\f\r-").find(c) != std::string_view::npos && c != '\0') {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        c = c == 'I' || c == 'L' ? '1' : c == 'O' ? '0' : c;
        if (c == '\0' || kRecoveryAlphabet.find(c) == std::string_view::npos) {
            return std::nullopt;
        }
        symbols += c;
    }
    if (symbols.size() != kRecoveryCodeSymbols) {
        return std::nullopt;
    }
    return symbols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view typed = fuzz::as_text({data, size});
    const auto code = RecoveryCode::read_typed(typed);
    const auto expected = symbols_of(typed);
    fuzz::check(code.has_value() == expected.has_value(), "the reader and the rules disagree");
    if (!code) {
        return 0;
    }
    const std::string shown = code->display();
    fuzz::check(shown.size() == 24, "a shown code of the wrong length");
    std::string ungrouped;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        fuzz::check((i % 5 == 4) == (shown[i] == '-'), "groups not of four");
        if (shown[i] != '-') {
            ungrouped += shown[i];
        }
    }
    fuzz::check(ungrouped == *expected, "the code shown is not the one typed");
    const auto again = RecoveryCode::read_typed(shown);
    fuzz::check(again && again->hash().same_as(code->hash()), "the shown code does not read back");
    return 0;
}

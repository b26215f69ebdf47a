// The scrambled lobby password: any session key and any PASS text (bare, or percent-escaped as
// it travels in a field) either decode to a password of 1 to 29 printable bytes or are refused,
// and the scratch buffer holds no decoded byte afterwards, whatever the outcome.
//
// Input: key length (1, taken modulo 33), the key, a mode byte (odd: the text is percent-decoded
// first, as the session does), then the text.

#include <algorithm>
#include <array>
#include <cstdint>

#include "fuzz_support.hpp"
#include "lobby/encodings.hpp"
#include "lobby/password.hpp"
#include "lobby/password_decode.hpp"

namespace {

void check_password(const Password& password) {
    fuzz::check(password.size() >= 1 && password.size() <= 29, "a password of the wrong length");
    fuzz::check(std::all_of(password.view().begin(), password.view().end(),
                            [](char c) { return c >= 0x20 && c <= 0x7E; }),
                "a password with a byte outside the printable range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const auto key = input.bytes(input.byte() % 33);
    const bool escaped = (input.byte() & 1) != 0;
    std::string text(fuzz::as_text(input.rest()));
    if (escaped) {
        auto decoded = percent_decode(text);
        if (!decoded) {
            return 0;
        }
        text = std::move(*decoded);
    }

    std::array<std::uint8_t, kEncodedPasswordChars> scratch{};
    auto password = decode_password_in(key, text, scratch);
    fuzz::check(std::all_of(scratch.begin(), scratch.end(), [](std::uint8_t b) { return b == 0; }),
                "decoded bytes left in the scratch buffer");
    if (password) {
        check_password(*password);
        fuzz::check(text.size() == 31 && text.front() == '~', "decoded a text of the wrong form");
        auto again = decode_password(key, text);
        fuzz::check(again.has_value() && again->view() == password->view(), "decoding is not repeatable");
    } else {
        fuzz::check(!password.error().to_string().empty(), "a refusal without text");
    }

    // The plain-text rule on the same bytes.
    if (auto plain = Password::create(text)) {
        check_password(*plain);
        fuzz::check(plain->view() == text, "a password that is not its text");
    }
    return 0;
}

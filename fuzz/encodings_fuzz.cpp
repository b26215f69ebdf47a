// The value encodings inside lobby fields: percent escapes and "$"-hex byte strings. Whatever
// decodes must encode back to an equivalent text, and encoding any bytes must decode to them.
//
// Input: a mode byte, then the text or bytes.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lobby/encodings.hpp"

namespace {

// Lets the second case compare texts that differ only in digit case: "$0AFF" and "$0aff" decode to
// the same bytes, but encoding yields a single spelling.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // A negative char passed to tolower is undefined behaviour, so bytes from 0x80 up go
        // through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::uint8_t mode = input.byte();
    const auto bytes = input.rest();
    const std::string_view text = fuzz::as_text(bytes);

    // Empty input reads as mode 0 with an empty text, so it takes the percent case.
    switch (mode % 3) {
        case 0: {
            auto decoded = percent_decode(text);
            if (!decoded) {
                fuzz::check(text.find('%') != std::string_view::npos, "refused a text without '%'");
                break;
            }
            // An escape such as "%41" turns three characters into one byte, so the result can only
            // shrink or stay equal.
            fuzz::check(decoded->size() <= text.size(), "percent decoding grew the text");
            if (text.find('%') == std::string_view::npos) {
                fuzz::check(*decoded == text, "a text without escapes changed");
            }
            break;
        }
        case 1: {
            auto decoded = decode_dollar_hex(text);
            if (!decoded) {
                break;
            }
            // One "$" plus two digits per byte: "$0aff" has 5 characters for 2 bytes.
            fuzz::check(text.size() == 1 + 2 * decoded->size(), "a $-hex text of the wrong length");
            fuzz::check(encode_dollar_hex(*decoded) == lower(text), "$-hex does not encode back");
            break;
        }
        default: {
            const std::string encoded = encode_dollar_hex(bytes);
            auto decoded = decode_dollar_hex(encoded);
            // has_value() must come first, since the iterators dereference the result. The
            // four-iterator equal also fails on differing lengths.
            fuzz::check(decoded.has_value() && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()),
                        "$-hex of bytes does not decode to them");
            fuzz::check(lower_hex(bytes) == encoded.substr(1), "lower_hex differs from $-hex");
            for (char c : encoded.substr(1)) {
                fuzz::check(hex_digit_value(c).has_value(), "a digit that does not read back");
            }
            break;
        }
    }
    return 0;
}

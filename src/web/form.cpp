#include "web/form.hpp"

#include <algorithm>

#include "hex.hpp"
#include "lobby/password.hpp"
#include "private_file.hpp"

namespace web {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Invalid UTF-8 decodes to U+FFFD, which the form refuses: both come to the same test.
bool acceptable_text(std::string_view text) {
    return is_valid_utf8(text) && text.find(kReplacementCharacter) == std::string_view::npos;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    // Decoding never lengthens the text, so with this reserve the string does not reallocate and
    // leave part of a value behind in freed memory.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie within the text: "%41" becomes "A", while a final "%4" is copied as
        // it stands.
        if (c == '%' && i + 2 < text.size()) {
            const auto high = hex_digit_value(text[i + 1]);
            const auto low = hex_digit_value(text[i + 2]);
            if (high && low) {
                out += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

Form::~Form() {
    for (auto& [name, value] : fields_) {
        wipe_string(value);
    }
}

std::expected<Form, FormError> Form::parse(std::string_view body) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // With start equal to the size the last pass finds an empty piece and ends the loop. Empty
    // pieces are skipped and don't count toward kMaxFields.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        if (end > start) {
            pieces.push_back(body.substr(start, end - start));
        }
        start = end + 1;
    }
    if (pieces.size() > kMaxFields) {
        return std::unexpected(FormError::TooManyFields);
    }
    // On an early return the destructor wipes the values stored so far.
    Form form;
    for (std::string_view piece : pieces) {
        // The longest piece that could pass has every byte escaped: 3 * 32 for the name, 1 for
        // "=", 3 * 2048 for the value, 6241 in all.
        if (piece.size() > kMaxPiece) {
            return std::unexpected(FormError::PieceTooLong);
        }
        // Only the first "=" splits, so "a=b=c" has the value "b=c"; without one the whole piece
        // is the name.
        const std::size_t equals = piece.find('=');
        std::string name = form_decode(piece.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
        if (name.size() > kMaxName) {
            return std::unexpected(FormError::NameTooLong);
        }
        if (value.size() > kMaxValue) {
            wipe_string(value);
            return std::unexpected(FormError::ValueTooLong);
        }
        if (!acceptable_text(name) || !acceptable_text(value)) {
            wipe_string(value);
            return std::unexpected(FormError::NotUtf8);
        }
        // Names are compared after decoding, so "a" and "%61" clash.
        if (form.get(name)) {
            wipe_string(value);
            return std::unexpected(FormError::DuplicateName);
        }
        // Copied, then wiped: a moved-from short string could keep the password's bytes.
        form.fields_.emplace_back(std::move(name), value);
        wipe_string(value);
    }
    return form;
}

std::optional<std::string_view> Form::get(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (field == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace web

#pragma once
// One application/x-www-form-urlencoded form body, decoded and checked whole: at most 12
// fields, names of at most 32 bytes seen once each, values of at most 2048 bytes, all valid
// UTF-8. Any fault rejects the whole form, so a page never acts on half a form.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum class FormError {
    TooManyFields,   // more than 12 pieces
    PieceTooLong,    // a piece of more than 6241 bytes
    NameTooLong,     // a decoded name of more than 32 bytes
    ValueTooLong,    // a decoded value of more than 2048 bytes
    NotUtf8,         // bytes that are not UTF-8, or U+FFFD itself
    DuplicateName,   // a name seen before in the same form
};

class Form {
public:
    static constexpr std::size_t kMaxFields = 12;
    static constexpr std::size_t kMaxPiece = 6241;
    static constexpr std::size_t kMaxName = 32;
    static constexpr std::size_t kMaxValue = 2048;

    static std::expected<Form, FormError> parse(std::string_view body);

    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

    Form() = default;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    Form(Form&&) noexcept = default;
    Form& operator=(Form&&) noexcept = default;
    // Forms carry passwords: every value is wiped when the form goes.
    ~Form();

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XY"
// with two hex digits is that byte, any other "%" stays as it is.
std::string form_decode(std::string_view text);

}  // namespace web

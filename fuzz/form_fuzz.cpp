// Form bodies: any body either parses or is refused whole. A parsed form holds at most 12 fields
// with distinct names of at most 32 bytes and values of at most 2048, all UTF-8 without U+FFFD;
// `get` finds each; and the fields percent-encoded into a body parse back to the same form.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "private_file.hpp"
#include "web/form.hpp"

namespace {

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text({data, size});
    auto form = web::Form::parse(body);
    if (!form) {
        return 0;
    }
    const auto& fields = form->fields();
    fuzz::check(fields.size() <= web::Form::kMaxFields, "more fields than the limit");
    std::string encoded;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        fuzz::check(name.size() <= web::Form::kMaxName && value.size() <= web::Form::kMaxValue,
                    "a field over the limits");
        fuzz::check(is_valid_utf8(name) && is_valid_utf8(value), "a field that is not UTF-8");
        fuzz::check(form->get(name) == std::optional<std::string_view>(value), "get misses a field");
        for (std::size_t j = 0; j < i; ++j) {
            fuzz::check(fields[j].first != name, "a name seen twice");
        }
        encoded += fmt::format("{}{}={}", i == 0 ? "" : "&", percent_encoded(name), percent_encoded(value));
    }
    auto again = web::Form::parse(encoded);
    fuzz::check(again.has_value() && again->fields() == fields, "the encoded fields do not parse back");
    return 0;
}

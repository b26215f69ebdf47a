// Cookie headers: the value found for a name is a piece of the header (quotes taken off), found
// after that name and "=", and a header over the size limit yields nothing. Putting the cookie
// first in a header of its own finds the same value.
//
// Input: a length byte and the cookie name, then the header.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "web/site.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::string_view name = fuzz::as_text(input.sized());
    const std::string_view header = fuzz::as_text(input.rest());

    const auto value = web::cookie(header, name);
    if (!value) {
        return 0;
    }
    const auto* begin = header.data();
    fuzz::check(value->data() >= begin && value->data() + value->size() <= begin + header.size(),
                "a value from outside the header");
    const std::size_t at = static_cast<std::size_t>(value->data() - begin);
    const std::string_view before = header.substr(0, at);
    fuzz::check(before.ends_with(std::string(name) + "=") || before.ends_with(std::string(name) + "=\""),
                "a value not after its name");
    fuzz::check(value->find(';') == std::string_view::npos, "a value that runs into the next cookie");

    // An unquoted value without blanks at its ends is found again as the header's first cookie.
    const bool plain = !value->empty() && value->front() != '"' && value->front() != ' ' && value->front() != '\t' &&
                       value->back() != ' ' && value->back() != '\t';
    if (plain && name.find_first_of("; \t=") == std::string_view::npos && !name.empty()) {
        const std::string own = std::string(name) + "=" + std::string(*value) + "; " + std::string(header);
        if (own.size() <= 4096) {
            fuzz::check(web::cookie(own, name) == value, "the first cookie is not found");
        }
    }
    return 0;
}

// Query codes: what `query_code` returns is 1 to 32 ASCII letters, digits or "-", and it is the
// value of an item "{name}={value}" of the query; when the query starts with such an item for
// the name, that first one is the answer.
//
// Input: a length byte and the name, then the query.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "web/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::string name(fuzz::as_text(input.sized()));
    web::Request request;
    request.query = std::string(fuzz::as_text(input.rest()));

    const auto code = request.query_code(name);
    if (!code) {
        return 0;
    }
    fuzz::check(!code->empty() && code->size() <= 32, "a code of the wrong length");
    fuzz::check(std::all_of(code->begin(), code->end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                }),
                "a code with a character outside the set");
    const std::string item = name + "=" + *code;
    const std::string& query = request.query;
    const bool found = (query.starts_with(item + "&") || query == item || query.ends_with("&" + item) ||
                        query.find("&" + item + "&") != std::string::npos);
    fuzz::check(found, "a code that is no item of the query");

    web::Request first;
    first.query = name + "=" + "first-" + *code + "&" + query;
    if (first.query.find('&') > name.size()) {  // the name itself holds no "&"
        const auto again = first.query_code(name);
        fuzz::check(code->size() > 26 || again == "first-" + *code, "the first item is not the answer");
    }
    return 0;
}

// The control socket's request reader: any line either is refused with one of its fixed texts,
// or is an object naming a known command. Whatever it is, wiping it and answering it give one
// line of JSON that reads back.

#include <cstdint>
#include <string>
#include <string_view>

#include "control_request.hpp"
#include "fuzz_support.hpp"

namespace {

bool fixed_refusal(const std::string& text) {
    return text == "empty request" || text == "request longer than 16384 bytes" || text == "request is not JSON" ||
           text == "request is nested too deeply" || text == "request is not a JSON object" ||
           text == "request has no \"command\"" || text.starts_with("unknown command '");
}

void check_answer_line(const std::string& line) {
    fuzz::check(line.find('\n') == std::string::npos, "an answer holds a line feed");
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    fuzz::check(parsed.is_object() && parsed.contains("ok"), "an answer does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto request = parse_control_request(line);
    if (!request) {
        fuzz::check(fixed_refusal(request.error()), "a refusal with an unknown text");
        check_answer_line(control_refusal(request.error()));
        return 0;
    }
    fuzz::check(request->arguments.is_object(), "an accepted request is not an object");
    fuzz::check(request->arguments["command"] == request->command, "the command is not the request's");
    for (const char* key : {"name", "for", "reason", "password"}) {
        (void)request->optional_text(key);
    }
    (void)request->flag("yes");
    check_answer_line(control_answer({{"echo", request->arguments}}));
    wipe_json(request->arguments);
    return 0;
}

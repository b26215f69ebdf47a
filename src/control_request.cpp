/*
 * Turns one line of text into a checked command with its arguments, and builds the JSON lines that
 * answer it. parse_control_request tests size, depth, syntax, shape and command name in that
 * order, and the first failure decides the error text. Argument types are checked later, when a
 * caller asks the accessors for them, so a wrongly typed argument still passes parsing.
 */
#include "control_request.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace {

// An argument list is an object of scalars: two levels are all a request ever needs.
constexpr int kMaxDepth = 2;
constexpr std::size_t kShownCommand = 64;

// Valid UTF-8 cut at a byte boundary may end mid-character; shown names are cut at a character.
std::string cut_for_display(std::string_view text) {
    if (text.size() <= kShownCommand) {
        return std::string(text);
    }
    std::size_t end = kShownCommand;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a byte that
    // starts one. With 22 three-byte characters (66 bytes), byte 64 is a continuation and the cut
    // falls at 63, after 21 whole characters.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "...";
}

bool known_command(std::string_view name) {
    return std::ranges::find(kControlCommands, name) != std::end(kControlCommands);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> ControlRequest::optional_text(std::string_view key) const {
    const auto member = arguments.find(key);
    if (member == arguments.end() || member->is_null()) {
        return std::optional<std::string>();
    }
    if (!member->is_string()) {
        return std::unexpected(fmt::format("'{}' must be text", key));
    }
    return std::optional<std::string>(member->get<std::string>());
}

std::expected<std::string, std::string> ControlRequest::text(std::string_view key) const {
    auto value = optional_text(key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // A JSON null arrives here as an empty optional, so it counts as missing.
    if (!*value) {
        return std::unexpected(fmt::format("'{}' is missing", key));
    }
    return std::move(**value);
}

std::expected<bool, std::string> ControlRequest::flag(std::string_view key) const {
    const auto member = arguments.find(key);
    if (member == arguments.end() || member->is_null()) {
        return false;
    }
    if (!member->is_boolean()) {
        return std::unexpected(fmt::format("'{}' must be true or false", key));
    }
    return member->get<bool>();
}

std::expected<ControlRequest, std::string> parse_control_request(std::string_view line) {
    if (line.empty()) {
        return std::unexpected(std::string("empty request"));
    }
    if (line.size() > kMaxControlRequest) {
        return std::unexpected(fmt::format("request longer than {} bytes", kMaxControlRequest));
    }
    bool too_deep = false;
    const nlohmann::json::parser_callback_t depth_check = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                      nlohmann::json&) {
        // The depth is the number of containers open around the event. In {"name": {"a": [1]}} the
        // 1 is reported at depth 3 and refused, while the array's own start, at depth 2, still
        // passes.
        if (depth > kMaxDepth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    nlohmann::json parsed = nlohmann::json::parse(line, depth_check, /*allow_exceptions=*/false);
    // Returning false only drops the deep part and parsing goes on, so what is left could look
    // like a valid request. The flag is what refuses it, and it is tested first so that depth wins
    // over a syntax error.
    if (too_deep) {
        wipe_json(parsed);
        return std::unexpected(std::string("request is nested too deeply"));
    }
    if (parsed.is_discarded()) {
        return std::unexpected(std::string("request is not JSON"));
    }
    if (!parsed.is_object()) {
        wipe_json(parsed);
        return std::unexpected(std::string("request is not a JSON object"));
    }
    const auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) {
        wipe_json(parsed);
        return std::unexpected(std::string("request has no \"command\""));
    }
    std::string name = command->get<std::string>();
    if (!known_command(name)) {
        wipe_json(parsed);
        return std::unexpected(fmt::format("unknown command '{}'", cut_for_display(name)));
    }
    return ControlRequest{std::move(name), std::move(parsed)};
}

std::string control_refusal(std::string_view text) {
    nlohmann::json answer = {{"ok", false}, {"error", text}};
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string control_answer(nlohmann::json answer) {
    // Overwrites any "ok" the caller set. The answer must be an object or null, since indexing
    // another kind of value by key throws.
    answer["ok"] = true;
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void wipe_json(nlohmann::json& value) {
    if (value.is_string()) {
        // Taken by reference so that the stored string itself is cleared, not a copy. Its length
        // stays the same.
        auto& text = value.get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
        return;
    }
    if (value.is_structured()) {
        for (auto& item : value) {
            wipe_json(item);
        }
    }
}

/*
 * Turns the result of a check into a pass or fail decision and into two renderings, aligned text
 * and one line of JSON. Both renderings embed the same verdict sentence, so a person and a monitor
 * read the same words. Everything is worked out from the report at each call and nothing is
 * cached, so the steps may change between calls.
 */
#include "check/report.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace check {
namespace {

std::string_view status_word(StepResult::Outcome outcome) {
    switch (outcome) {
        case StepResult::Outcome::Passed: return "OK";
        case StepResult::Outcome::Failed: return "FAILED";
        case StepResult::Outcome::NotTried: return "NOT TRIED";
    }
    return "?";
}

std::string_view json_status(StepResult::Outcome outcome) {
    switch (outcome) {
        case StepResult::Outcome::Passed: return "ok";
        case StepResult::Outcome::Failed: return "failed";
        case StepResult::Outcome::NotTried: return "not tried";
    }
    return "?";
}

// A JSON string literal; bytes that are not printable ASCII become \u escapes so that the
// object stays valid whatever a server sent.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

bool Report::passed() const {
    // all_of holds for an empty list, so the emptiness test is what keeps a report without steps
    // from passing.
    return !steps.empty() && std::ranges::all_of(steps, [](const StepResult& step) {
        return step.outcome == StepResult::Outcome::Passed;
    });
}

std::string verdict(const Report& report) {
    if (report.passed()) {
        return fmt::format("{}: every step passed in {} ms", report.host, report.elapsed.count());
    }
    const auto failed = std::ranges::find_if(
        report.steps, [](const StepResult& step) { return step.outcome == StepResult::Outcome::Failed; });
    const auto not_tried = std::ranges::count_if(
        report.steps, [](const StepResult& step) { return step.outcome == StepResult::Outcome::NotTried; });
    // Only the first failure is named. An empty report has none and reads "FAILED at no step, 0
    // steps not tried".
    const std::string first = failed == report.steps.end() ? std::string("no step") : failed->name;
    return fmt::format("{}: FAILED at {}, {} step{} not tried", report.host, first, not_tried,
                       not_tried == 1 ? "" : "s");
}

std::string report_text(const Report& report) {
    std::string text;
    for (const auto& step : report.steps) {
        // An untried step has no time to show. "NOT TRIED" fills the 9-wide status column exactly.
        if (step.outcome == StepResult::Outcome::NotTried) {
            text += fmt::format("{:<12} {:<9} {}\n", step.name, status_word(step.outcome), step.detail);
        } else {
            text += fmt::format("{:<12} {:<9} {} ({} ms)\n", step.name, status_word(step.outcome), step.detail,
                                step.elapsed.count());
        }
    }
    text += fmt::format("verdict: {}\n", verdict(report));
    return text;
}

std::string report_json(const Report& report) {
    std::string steps;
    for (const auto& step : report.steps) {
        if (!steps.empty()) {
            steps += ", ";
        }
        // Doubled braces are literal braces to fmt. json_string adds the quotes around the texts,
        // while the time stays a bare number.
        steps += fmt::format(R"({{"name": {}, "status": {}, "detail": {}, "elapsed_ms": {}}})", json_string(step.name),
                             json_string(json_status(step.outcome)), json_string(step.detail), step.elapsed.count());
    }
    return fmt::format(R"({{"host": {}, "passed": {}, "elapsed_ms": {}, "verdict": {}, "steps": [{}]}})",
                       json_string(report.host), report.passed() ? "true" : "false", report.elapsed.count(),
                       json_string(verdict(report)), steps) +
           "\n";
}

}  // namespace check

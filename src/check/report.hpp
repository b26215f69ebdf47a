#pragma once
// What a check found: one result per step in the order they ran, and the two ways of showing
// it (lines for a person, one JSON object for monitoring). The verdict passes only when every
// step that belongs to the visit passed.

#include <chrono>
#include <string>
#include <vector>

namespace check {

struct StepResult {
    enum class Outcome { Passed, Failed, NotTried };
    std::string name;
    Outcome outcome = Outcome::NotTried;
    std::string detail;  // what was seen, what went wrong, or which earlier step it needed
    std::chrono::milliseconds elapsed{0};
};

struct Report {
    std::string host;
    std::vector<StepResult> steps;
    std::chrono::milliseconds elapsed{0};

    bool passed() const;
    int exit_status() const { return passed() ? 0 : 1; }
};

// One line per step ("login       FAILED  ... (12 ms)"), then the verdict line.
std::string report_text(const Report& report);
// {"host": ..., "passed": ..., "elapsed_ms": ..., "verdict": ..., "steps": [{"name", "status",
// "detail", "elapsed_ms"}]} on one line.
std::string report_json(const Report& report);
// The verdict in words.
std::string verdict(const Report& report);

}  // namespace check

/*
 * Runs shell commands for the tests, capturing their output and exit status, and picks single
 * fields out of one-line JSON with a regular expression.
 */
#include "support/command_run.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <regex>

namespace testing_support {

CommandRun run_command(const std::string& command) {
    CommandRun run;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit; a shell ended by a signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string json_field(const std::string& json, const std::string& name) {
    // Group 2 holds a string without its quotes, group 3 a number; null sets neither and yields
    // "".
    const std::regex pattern("\"" + name + "\": (\"([^\"]*)\"|(-?[0-9]+)|null)");
    std::smatch match;
    if (!std::regex_search(json, match, pattern)) {
        return "";
    }
    if (match[2].matched) {
        return match[2].str();
    }
    return match[3].matched ? match[3].str() : "";
}

}  // namespace testing_support

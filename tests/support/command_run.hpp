#pragma once
// Runs a shell command for whole-program tests that check the server with outside tools
// (Python's http.client and `cryptography`, curl, openssl), and reads what the Python helpers
// print. Test code only.

#include <string>

namespace testing_support {

struct CommandRun {
    int status = -1;  // exit status, -1 when the command did not end normally
    std::string out;  // standard output with standard error joined
};

CommandRun run_command(const std::string& command);

// One field of a one-line JSON object as Python's json.dumps writes it: a string (without
// escapes) or a whole number; "" when the field is null or missing.
std::string json_field(const std::string& json, const std::string& name);

}  // namespace testing_support

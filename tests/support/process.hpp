#pragma once
// Runs the built server binary for whole-program tests: arguments, standard input, a working
// directory, its standard output and error collected into files, bounded waits and a kill.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace testing_support {

// The path of the built valdrome-server binary.
std::string server_binary();

struct Outcome {
    int status = -1;  // exit status, or -1 when killed or timed out
    std::string out;
    std::string err;
};

class ServerProcess {
public:
    // Starts the binary with the arguments (the program name is added) in `cwd`.
    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  std::optional<std::string> input = std::nullopt);
    // The same for another of the built programs (valdrome-check).
    ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  std::optional<std::string> input = std::nullopt);
    ~ServerProcess();  // kills the process if it still runs
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Standard output and error so far.
    std::string out() const;
    std::string err() const;
    // Waits until standard output (or error) holds the text; false after the time-out.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end; the status is -1 after the time-out (the process is killed).
    Outcome wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill_now(int signal = 9);
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    TempDir logs_;
};

// Runs the binary to its end (at most `timeout`), in a fresh temporary directory when no
// directory is given.
Outcome run_server(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                   std::optional<std::filesystem::path> cwd = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole content of a file ("" when missing).
std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support

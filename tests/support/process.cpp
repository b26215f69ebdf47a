/*
 * Starts a program with posix_spawn, its input and both output streams on files in a temporary
 * directory, and watches it by rereading those files and polling waitpid. A wait for text reads
 * the whole stream again and again until the text turns up or time runs out. Once the child has
 * been reaped, reaped_ and status_ stand for the process and its pid is not signalled again, so
 * every path that reaps must set both.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

std::string server_binary() { return VALDROME_SERVER_BINARY; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             std::optional<std::string> input)
    : ServerProcess(server_binary(), args, cwd, std::move(input)) {}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, std::optional<std::string> input) {
    const auto in_path = logs_.path() / "stdin";
    {
        // The inner scope closes the stream, so the input is written out before the child opens
        // the file.
        std::ofstream in(in_path, std::ios::binary);
        if (input) {
            in << *input;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (logs_.path() / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (logs_.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so the files above are opened from the caller's
    // directory and only then does the child change to cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int result = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        // The object is not complete when this throws, so the destructor does not run and no
        // signal is sent for a process that never started.
        throw std::runtime_error("cannot start " + binary);
    }
}

ServerProcess::~ServerProcess() {
    if (!reaped_) {
        kill_now();
    }
}

std::string ServerProcess::out() const { return read_file(logs_.path() / "stdout"); }
std::string ServerProcess::err() const { return read_file(logs_.path() / "stderr"); }

namespace {

template <typename Read>
bool wait_until(Read read, const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (read().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches text written during the final sleep, and gives a
    // zero time-out one check.
    return read().find(text) != std::string::npos;
}

}  // namespace

bool ServerProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([this] { return out(); }, text, timeout);
}

bool ServerProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([this] { return err(); }, text, timeout);
}

bool ServerProcess::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has released the pid here and the system may give it to another process; reaped_
        // keeps kill_now from signalling that one.
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

// Blocks until the child has ended, so the signal must be one that ends it.
void ServerProcess::kill_now(int signal) {
    if (reaped_) {
        return;
    }
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome ServerProcess::wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (running()) {
        kill_now();
        // The child may have exited by itself just before the signal; a time-out still reports -1.
        status_ = -1;
    }
    return Outcome{status_, out(), err()};
}

Outcome run_server(const std::vector<std::string>& args, std::optional<std::string> input,
                   std::optional<std::filesystem::path> cwd, std::chrono::milliseconds timeout) {
    std::optional<TempDir> scratch;
    if (!cwd) {
        // scratch is declared before process, so the directory goes only after the process has
        // been ended.
        scratch.emplace();
        cwd = scratch->path();
    }
    ServerProcess process(args, *cwd, std::move(input));
    return process.wait(timeout);
}

}  // namespace testing_support

#pragma once
// One owner of a server's state: `serve` holds an exclusive lock on a file beside the accounts
// file for the life of the process, taken before any store is loaded. A second server on the
// same files is refused at start-up, and a command that writes the state files itself
// (`add-account` without a running server) holds the same lock while it does.
//
// The lock is flock(2) on "{accounts file}.lock": the kernel drops it when the process ends,
// however it ends, so a killed server leaves no stale lock. The holder writes its process ID
// into the file so that the refusal can name it. The file stays, but for a start that fails, which
// removes what it made; a lock is taken only on the file the path names at that moment.

#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "unique_fd.hpp"

// "{accounts path}.lock".
std::filesystem::path state_lock_path(const std::filesystem::path& accounts);

struct StateLockError {
    enum class Kind {
        Held,  // "{lock} is held by process {pid}: another server runs on this state"
        Io,    // "{lock}: {io error}"
    };
    Kind kind = Kind::Io;
    std::filesystem::path lock;
    pid_t holder = 0;  // Held only; 0 when the file did not say
    std::string io_text;

    std::string to_string() const;
};

class StateLock {
public:
    // Takes the lock without waiting, creating the file (0600, no link followed) when missing,
    // and writes this process's ID into it.
    static std::expected<StateLock, StateLockError> acquire(const std::filesystem::path& lock_path);

    StateLock(StateLock&&) noexcept = default;
    StateLock& operator=(StateLock&&) noexcept = default;
    // Dropping the lock lets the next server start; the file stays.
    ~StateLock() = default;

    const std::filesystem::path& path() const { return path_; }

private:
    StateLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
};

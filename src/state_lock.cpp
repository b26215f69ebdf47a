#include "state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "io_error.hpp"

namespace {

// The process ID the holder wrote, or 0 when the file does not hold one.
pid_t read_holder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + got, pid);
    return error == std::errc() && pid > 0 ? pid : 0;
}

// Through a descriptor of its own, closed at once: the one that holds the lock is read-only, so
// that a server never keeps a file open for writing (which would keep the file system from
// being remounted read-only, say).
std::expected<void, IoError> write_holder(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(IoError::last());
    }
    const std::string text = fmt::format("{}\n", ::getpid());
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return std::unexpected(IoError::last());
    }
    return {};
}

UniqueFd open_lock_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || errno != ENOENT) {
        return fd;
    }
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) {
        return created;
    }
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::filesystem::path state_lock_path(const std::filesystem::path& accounts) {
    std::filesystem::path lock = accounts;
    lock += ".lock";
    return lock;
}

std::string StateLockError::to_string() const {
    if (kind == Kind::Held) {
        if (holder == 0) {
            return fmt::format("{} is held by another process: another server runs on this state", lock.string());
        }
        return fmt::format("{} is held by process {}: another server runs on this state", lock.string(), holder);
    }
    return fmt::format("{}: {}", lock.string(), io_text);
}

// Whether the path still names the file the descriptor holds: a start that failed removes the
// lock file it made, and a lock taken on a file removed meanwhile locks nobody out.
bool still_named(const std::filesystem::path& path, int fd) {
    struct stat named {};
    struct stat held {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

std::expected<StateLock, StateLockError> StateLock::acquire(const std::filesystem::path& lock_path) {
    auto failure = [&](int error) {
        return std::unexpected(StateLockError{StateLockError::Kind::Io, lock_path, 0, errno_text(error)});
    };
    constexpr int kTries = 8;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTries && !fd; ++attempt) {
        fd = open_lock_file(lock_path);
        if (!fd) {
            return failure(errno);
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EWOULDBLOCK) {
                return std::unexpected(
                    StateLockError{StateLockError::Kind::Held, lock_path, read_holder(fd.get()), {}});
            }
            return failure(errno);
        }
        if (!still_named(lock_path, fd.get())) {
            fd.reset();
        }
    }
    if (!fd) {
        return failure(EAGAIN);
    }
    // The process ID only helps the refusal name the holder; a file that cannot take it (a full
    // disk) does not keep the server from running.
    (void)write_holder(lock_path);
    return StateLock(lock_path, std::move(fd));
}

#include "state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

std::expected<void, IoError> write_holder(int fd) {
    const std::string text = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0) {
        return std::unexpected(IoError::last());
    }
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return std::unexpected(IoError::last());
    }
    return {};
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

std::expected<StateLock, StateLockError> StateLock::acquire(const std::filesystem::path& lock_path) {
    auto failure = [&](int error) {
        return std::unexpected(StateLockError{StateLockError::Kind::Io, lock_path, 0, errno_text(error)});
    };
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    if (auto written = write_holder(fd.get()); !written) {
        return std::unexpected(StateLockError{StateLockError::Kind::Io, lock_path, 0, written.error().text});
    }
    return StateLock(lock_path, std::move(fd));
}

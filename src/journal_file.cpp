#include "journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "unique_fd.hpp"

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last()); }

struct Opened {
    UniqueFd fd;
    std::uint64_t size = 0;  // the file's size as found
    bool created = false;
};

// The journal, opened for writing without following a link; created 0600 when `create` and it is
// missing. Nothing (and no error) when it is missing and not to be created.
std::expected<std::optional<Opened>, IoError> open_journal(const std::filesystem::path& path, bool create) {
    Opened opened;
    opened.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.fd && errno == ENOENT) {
        if (!create) {
            return std::optional<Opened>{};
        }
        opened.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        opened.created = true;
    }
    if (!opened.fd) {
        return last_error();
    }
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) {
        return last_error();
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        return std::unexpected(IoError{IoKind::InvalidData, "not a plain file with one name"});
    }
    // The umask may only take bits away; the journal is exactly 0600 whatever it is.
    if ((info.st_mode & 07777) != 0600 && ::fchmod(opened.fd.get(), 0600) != 0) {
        return last_error();
    }
    opened.size = static_cast<std::uint64_t>(info.st_size);
    return std::optional<Opened>{std::move(opened)};
}

std::expected<void, IoError> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& snapshot) {
    std::filesystem::path journal = snapshot;
    journal.replace_extension("journal");
    return journal;
}

std::expected<void, IoError> sync_directory_of(const std::filesystem::path& path) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return last_error();
    }
    if (::fsync(fd.get()) != 0) {
        return last_error();
    }
    return {};
}

JournalFile::JournalFile(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}

std::expected<void, IoError> JournalFile::append(std::string_view bytes, std::uint64_t limit) {
    if (bytes.size() > limit || size_ > limit - bytes.size()) {
        return std::unexpected(IoError{IoKind::InvalidData, fmt::format("would be larger than {} bytes", limit)});
    }
    auto opened = open_journal(path_, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Opened& file = **opened;
    // Shorter than the store left it: someone cut or replaced the file under the running server.
    // What is gone is gone; the lines go after what is there, so that the file stays readable.
    if (file.size < size_) {
        size_ = file.size;
    }
    // Longer: the remains of an append that failed and could not be cut back then.
    if (file.size > size_ && ::ftruncate(file.fd.get(), static_cast<off_t>(size_)) != 0) {
        return last_error();
    }
    auto wrote = write_at(file.fd.get(), bytes, size_);
    if (wrote && ::fdatasync(file.fd.get()) != 0) {
        wrote = last_error();
    }
    if (wrote && file.created) {
        wrote = sync_directory_of(path_);
    }
    if (!wrote) {
        // Cut off at once what did get written; should that fail too, the next append does it.
        // Shrinking needs no room, so it works on a full disk.
        if (::ftruncate(file.fd.get(), static_cast<off_t>(size_)) == 0) {
            ::fdatasync(file.fd.get());
        }
        return wrote;
    }
    size_ += bytes.size();
    return {};
}

std::expected<void, IoError> JournalFile::clear() {
    auto opened = open_journal(path_, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (*opened) {
        if (::ftruncate((*opened)->fd.get(), 0) != 0 || ::fdatasync((*opened)->fd.get()) != 0) {
            return last_error();
        }
    }
    size_ = 0;
    return {};
}

#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "save_watch.hpp"
#include "unique_fd.hpp"

namespace {

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered, so the loop drops what was accepted and
        // offers the rest. An interrupted call wrote nothing and is simply repeated.
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Writes the temporary file, syncs it and renames it over the path.
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        // C0 and C1 are left out because they could only start overlong forms of ASCII. Lead bytes
        // above F4 would pass U+10FFFF, and 80 to BF are continuation bytes with no lead.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07;
        } else {
            return false;
        }
        // Has to come before the loop below, which reads up to bytes[i + length - 1].
        if (i + length > n) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For E2 82 AC the code goes from 2 to 0x82 to
            // 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // A two-byte form needs no test here, as its smallest lead, C2, already gives 0x80.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (overlong || surrogate || code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

namespace {

std::expected<std::optional<std::string>, IoError> read_open_file(const UniqueFd& fd, std::uint64_t limit) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may have grown since the size was checked; the limit still holds.
        if (text.size() > limit) {
            return std::unexpected(
                IoError{IoKind::InvalidData, fmt::format("larger than {} bytes", limit)});
        }
    }
    if (!is_valid_utf8(text)) {
        return std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"});
    }
    return std::optional<std::string>{std::move(text)};
}

}  // namespace

std::expected<std::optional<std::string>, IoError> read_limited(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>{};
        }
        return std::unexpected(IoError::last());
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(IoError{IoKind::InvalidData, fmt::format("larger than {} bytes", limit)});
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(IoError::last());
    }
    return read_open_file(fd, limit);
}

std::expected<std::optional<std::string>, IoError> read_regular_file(const std::filesystem::path& path,
                                                                     std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. Reads of a
    // regular file never block, so the flag changes nothing for the files that are served.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<std::string>{};
        }
        return std::unexpected(IoError::last());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(IoError::last());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(IoError{IoKind::InvalidData, "not a regular file"});
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(IoError{IoKind::InvalidData, fmt::format("larger than {} bytes", limit)});
    }
    return read_open_file(fd, limit);
}

// Stays in the same directory, and so on the same file system, which rename requires. Paths that
// differ only in their extension share one temporary path.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    return temporary;
}

std::expected<void, IoError> write_private(const std::filesystem::path& path, std::string_view bytes,
                                           std::uint64_t limit) {
    if (bytes.size() > limit) {
        return std::unexpected(IoError{IoKind::InvalidData, fmt::format("would be larger than {} bytes", limit)});
    }
    SaveScope scope(path);
    auto written = replace_file(path, bytes);
    if (written) {
        scope.succeeded();
    }
    return written;
}

namespace {

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temporary = temporary_path(path);
    // Anyone who may write to the directory may have put a link here, aimed at a file the server
    // must not overwrite. Only a fresh file of our own is written: unlink takes a link or a stale
    // file away (not a directory), and O_EXCL | O_NOFOLLOW refuses whatever appears in between.
    // A temporary file that is refused is named as itself: the store's own file is fine.
    const auto refused = [&temporary] {
        IoError error = IoError::last();
        error.file = temporary.string();
        return std::unexpected(std::move(error));
    };
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return refused();
    }
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return refused();
    }
    // The umask may only take bits away; state files are exactly 0600 whatever it is.
    if (::fchmod(fd.get(), 0600) != 0) {
        return refused();
    }
    if (auto wrote = write_all(fd.get(), bytes); !wrote) {
        return wrote;
    }
    if (::fsync(fd.get()) != 0) {
        return std::unexpected(IoError::last());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(IoError::last());
    }
    return {};
}

}  // namespace

std::string file_error(const std::filesystem::path& path, const IoError& error) {
    return fmt::format("{}: {}", error.file.empty() ? path.string() : error.file, error.text);
}

std::expected<std::optional<std::string>, std::string> read_store_file(
    const std::filesystem::path& path, std::uint64_t limit) {
    struct stat info {};
    // A failed stat is passed over on purpose: read_limited examines the path again and reports
    // the failure or the absence.
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), limit));
    }
    auto text = read_limited(path, limit);
    if (!text) {
        // Covers a file that grew after the check above. The kind cannot decide it, because bad
        // UTF-8 is InvalidData as well, so this depends on the wording in read_limited; change
        // both together.
        if (text.error().text.starts_with("larger than")) {
            return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), limit));
        }
        return std::unexpected(file_error(path, text.error()));
    }
    return std::move(*text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Stopping on empty text is what keeps a final line end from adding an empty line. The
    // returned views point into `text`.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return goes only when a line end follows it, and only one: "a\r\r\n" gives
        // "a\r", and a last line "end\r" stays as it is.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Gives one field more than there are spaces, so an empty line has one empty field, and callers
// can check the format by counting fields. The views point into `line`.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t at = line.find(' ');
        fields.push_back(line.substr(0, at));
        if (at == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(at + 1);
    }
}

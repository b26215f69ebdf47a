#pragma once
// An append-only private text file: the changes a store made since it last wrote its snapshot
// (the store's own file, replaced whole by write_private), one line each, so that a change
// costs a line rather than the whole file.
//
// Only whole, synced appends count. `size()` is what the file held after the last append that
// reached the disk; whatever stands past it (an append cut short by a full disk, or one whose
// sync failed) is cut off again, at once when the append fails and otherwise before the next
// one, so that no line the store did not confirm stays in front of lines it did.
//
// Every call opens the file anew and closes it before returning: no descriptor is held between
// changes, so the file system stays free to be remounted, and a file replaced under the server
// is noticed. The file is opened without following a link (O_NOFOLLOW) and must be a plain file
// with one name: a symbolic or hard link planted in the directory is never written through. It
// is created 0600 and made 0600 again if it is not. When an append creates the file, the
// directory is synced too, so that the new name survives a power cut.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "io_error.hpp"

// The journal beside a snapshot: the path with its extension replaced by "journal", so
// "login-tokens.txt" keeps its changes in "login-tokens.journal".
std::filesystem::path journal_path(const std::filesystem::path& snapshot);

// Syncs the directory that holds `path`, so that a rename or a creation in it is on disk.
std::expected<void, IoError> sync_directory_of(const std::filesystem::path& path);

class JournalFile {
public:
    // `size`: the bytes of the file that hold whole lines, as its loader found them (0 for a
    // missing file).
    JournalFile(std::filesystem::path path, std::uint64_t size);

    // Writes the bytes after size() and syncs the file's data. Bytes that would make the file
    // larger than `limit` (its loader's limit) are refused before anything is touched, with kind
    // InvalidData and "would be larger than {limit} bytes"; a path that is a link or not a plain
    // file with one name fails with ELOOP's text or InvalidData "not a plain file with one
    // name". The first failure is returned; the file is then cut back to size().
    std::expected<void, IoError> append(std::string_view bytes, std::uint64_t limit);

    // Cuts the file to nothing and syncs it (a missing file stays missing): done once a snapshot
    // holding everything the journal said is in place.
    std::expected<void, IoError> clear();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

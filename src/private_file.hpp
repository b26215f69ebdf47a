#pragma once
// The small private text files that hold the server's state: read whole under a size limit,
// replaced whole through a temporary file, a full sync and a rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.hpp"

// Size limits of the state files, in bytes.
inline constexpr std::uint64_t kLargeStateFileLimit = 64ull * 1024 * 1024;  // accounts, friends, push
inline constexpr std::uint64_t kTokenFileLimit = 16ull * 1024 * 1024;       // tokens, sessions, codes
inline constexpr std::uint64_t kTinyFileLimit = 1024;                       // VAPID key, ACME file

// The whole file as text; nullopt when it does not exist. A file larger than `limit` fails with
// kind InvalidData and "larger than {limit} bytes"; content that is not UTF-8 with InvalidData.
std::expected<std::optional<std::string>, IoError> read_limited(const std::filesystem::path& path,
                                                                std::uint64_t limit);

// The same for a file that someone else may have put in place (an ACME challenge file): only a
// regular file is read, and only when the path's last component is that file itself. A symbolic
// link there fails (ELOOP, not followed), and a FIFO, a device or a directory fails with kind
// InvalidData and "not a regular file"; opening never waits for a writer.
std::expected<std::optional<std::string>, IoError> read_regular_file(const std::filesystem::path& path,
                                                                     std::uint64_t limit);

// No limit on what write_private writes.
inline constexpr std::uint64_t kNoFileLimit = UINT64_MAX;

// Replaces the file so that a reader sees the old or the new content in full. Writes through the
// path with its extension replaced by "tmp", syncs it and renames it over the path. Whatever
// stands at the temporary path is unlinked first and the file is created afresh, exclusively and
// without following links, 0600: a link planted there is never followed, a directory there fails
// the write. Bytes larger than `limit` (the limit the file's loader reads under) are refused
// before anything is touched, with kind InvalidData and "would be larger than {limit} bytes", so
// that a store never writes a file it could not load again.
// The first failure is returned; the temporary file may then be left, the old file untouched.
// A failure to clear or create the temporary file carries that path in IoError::file, so that
// file_error names the temporary file ("accounts.tmp: Is a directory"), not the store's.
std::expected<void, IoError> write_private(const std::filesystem::path& path, std::string_view bytes,
                                           std::uint64_t limit = kNoFileLimit);

// The temporary path write_private goes through.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// "{path}: {error}", how a store reports an I/O failure on its file; the error's own file in
// place of `path` when it names one.
std::string file_error(const std::filesystem::path& path, const IoError& error);

// Loads a store file the way the account, login-token and friend stores word it: the text, or
// nullopt when missing; failures as "{path} is larger than {limit} bytes" or file_error.
std::expected<std::optional<std::string>, std::string> read_store_file(
    const std::filesystem::path& path, std::uint64_t limit);

// Splits state-file text into lines at "\n", dropping one "\r" before each "\n". A final line
// without a line end counts; the empty piece after a final "\n" does not.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits a state-file line at every single space; empty pieces are kept, so a doubled or
// trailing space shows up as an empty field.
std::vector<std::string_view> split_fields(std::string_view line);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

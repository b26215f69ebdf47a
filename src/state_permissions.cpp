#include "state_permissions.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kReadByOthers = fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kWriteByOthers = fs::perms::group_write | fs::perms::others_write;

bool any(fs::perms perms, fs::perms of) { return (perms & of) != fs::perms::none; }

// "readable", "writable" or both, when others may; nothing otherwise.
std::optional<std::string_view> open_to_others(fs::perms perms) {
    const bool read = any(perms, kReadByOthers);
    const bool write = any(perms, kWriteByOthers);
    if (read && write) {
        return "readable and writable";
    }
    if (read) {
        return "readable";
    }
    if (write) {
        return "writable";
    }
    return std::nullopt;
}

// The warning for one path of the given type, if it exists and is open to others.
std::optional<std::string> warning_for(std::string_view what, const fs::path& path, fs::file_type type,
                                       std::string_view private_mode) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || status.type() != type) {
        return std::nullopt;
    }
    const auto access = open_to_others(status.permissions());
    if (!access) {
        return std::nullopt;
    }
    const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
    return fmt::format("{} {} is {} by other users (mode {:04o}): chmod {} it", what, path.string(), *access, mode,
                       private_mode);
}

// The same directory however it is spelt, so that it is named once.
fs::path directory_key(const fs::path& directory) {
    std::error_code error;
    const auto absolute = fs::absolute(directory, error);
    return error ? directory.lexically_normal() : absolute.lexically_normal();
}

}  // namespace

std::vector<std::string> state_permission_warnings(const std::vector<StoreFile>& files) {
    std::vector<std::string> warnings;
    std::vector<fs::path> directories_seen;
    for (const StoreFile& file : files) {
        if (auto warning = warning_for(fmt::format("the {}", file.store), file.path, fs::file_type::regular, "600")) {
            warnings.push_back(std::move(*warning));
        }
        const fs::path directory = file.path.has_parent_path() ? file.path.parent_path() : fs::path(".");
        const fs::path key = directory_key(directory);
        if (std::ranges::find(directories_seen, key) != directories_seen.end()) {
            continue;
        }
        directories_seen.push_back(key);
        if (auto warning = warning_for("the state directory", directory, fs::file_type::directory, "700")) {
            warnings.push_back(std::move(*warning));
        }
    }
    return warnings;
}

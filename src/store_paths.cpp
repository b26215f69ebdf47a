#include "store_paths.hpp"

#include <system_error>

#include <fmt/format.h>

#include "private_file.hpp"

namespace {

// The path as the stores will write it: absolute, with "." and ".." and the links of the
// directories that exist resolved, so that two spellings of one file compare equal, but the
// last component as configured. A store never follows a link there (the temporary file is
// created afresh without following one, and the rename replaces a link at the file), so links
// that someone planted at two file names say nothing about whether the stores clash.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) {
        return path.lexically_normal();
    }
    const auto directory = std::filesystem::weakly_canonical(absolute.parent_path(), error);
    return error ? absolute.lexically_normal() : directory / absolute.filename();
}

constexpr std::string_view kAdvice = "give each store a file of its own";

}  // namespace

std::expected<void, std::string> check_store_files(const std::vector<StoreFile>& files) {
    struct Resolved {
        // Points into the caller's vector, which outlives this local list.
        const StoreFile* file;
        std::filesystem::path path;
        std::filesystem::path temporary;
    };
    std::vector<Resolved> seen;
    for (const StoreFile& file : files) {
        Resolved now{&file, resolved(file.path), resolved(temporary_path(file.path))};
        for (const Resolved& earlier : seen) {
            const auto both = fmt::format("the {} {} and the {} {}", earlier.file->store, earlier.file->path.string(),
                                          file.store, file.path.string());
            // Tested first, since one path given twice also shares its temporary path and would
            // otherwise get a less direct message.
            if (earlier.path == now.path) {
                return std::unexpected(fmt::format("{} are the same file: {}", both, kAdvice));
            }
            // Both directions are tested because either entry may come first in the list.
            if (earlier.temporary == now.path || now.temporary == earlier.path) {
                return std::unexpected(
                    fmt::format("{} would overwrite each other (one is the other's temporary file): {}", both, kAdvice));
            }
            if (earlier.temporary == now.temporary) {
                return std::unexpected(fmt::format("{} would both be written through {}: {}", both,
                                                   temporary_path(file.path).string(), kAdvice));
            }
        }
        seen.push_back(std::move(now));
    }
    return {};
}

#include "state_permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void set_mode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// One state file in a directory of its own, with the modes given.
std::vector<std::string> warnings_for(unsigned file_mode, unsigned directory_mode, fs::path& file_path) {
    static int made = 0;
    static TempDir root;
    const fs::path directory = root / fmt::format("state-{}", ++made);
    fs::create_directory(directory);
    file_path = directory / "accounts.txt";
    testing_support::write_text_file(file_path, "");
    set_mode(file_path, file_mode);
    set_mode(directory, directory_mode);
    return state_permission_warnings({{"accounts file", file_path}});
}

TEST(StatePermissions, EachModeOpenToOthersIsNamedWithWhatItAllows) {
    struct Case {
        unsigned file_mode;
        unsigned directory_mode;
        std::vector<std::string> expected;  // "{file}" and "{dir}" stand for the paths
    };
    const std::vector<Case> cases{
        {0600, 0700, {}},
        {0400, 0500, {}},
        {0700, 0711, {}},  // others may pass through the directory, not list or change it
        {0644, 0700, {"the accounts file {file} is readable by other users (mode 0644): chmod 600 it"}},
        {0640, 0700, {"the accounts file {file} is readable by other users (mode 0640): chmod 600 it"}},
        {0620, 0700, {"the accounts file {file} is writable by other users (mode 0620): chmod 600 it"}},
        {0602, 0700, {"the accounts file {file} is writable by other users (mode 0602): chmod 600 it"}},
        {0666, 0700, {"the accounts file {file} is readable and writable by other users (mode 0666): chmod 600 it"}},
        {0600, 0755, {"the state directory {dir} is readable by other users (mode 0755): chmod 700 it"}},
        {0600, 0730, {"the state directory {dir} is writable by other users (mode 0730): chmod 700 it"}},
        {0604, 01777,
         {"the accounts file {file} is readable by other users (mode 0604): chmod 600 it",
          "the state directory {dir} is readable and writable by other users (mode 1777): chmod 700 it"}},
    };
    for (const auto& c : cases) {
        fs::path file;
        const auto warnings = warnings_for(c.file_mode, c.directory_mode, file);
        std::vector<std::string> expected;
        for (std::string text : c.expected) {
            for (const auto& [mark, path] : {std::pair{"{file}", file}, std::pair{"{dir}", file.parent_path()}}) {
                if (const auto at = text.find(mark); at != std::string::npos) {
                    text.replace(at, std::string_view(mark).size(), path.string());
                }
            }
            expected.push_back(text);
        }
        EXPECT_EQ(warnings, expected) << fmt::format("file {:o}, directory {:o}", c.file_mode, c.directory_mode);
        set_mode(file.parent_path(), 0700);
    }
}

TEST(StatePermissions, ADirectoryIsNamedOnceForAllItsFilesAndMissingFilesArePassedOver) {
    TempDir dir;
    const auto state = dir / "state";
    fs::create_directory(state);
    for (const auto* name : {"accounts.txt", "friends.txt"}) {
        testing_support::write_text_file(state / name, "");
        set_mode(state / name, 0644);
    }
    set_mode(state, 0755);
    const auto warnings = state_permission_warnings({
        {"accounts file", state / "accounts.txt"},
        {"login-token file", state / "login-tokens.txt"},  // not made yet
        {"friends file", state / "friends.txt"},
        {"VAPID key file", state / ".." / "state" / "vapid-key.txt"},  // the same directory, spelt otherwise
        {"web sessions file", dir / "elsewhere" / "web-sessions.txt"},  // neither file nor directory yet
    });
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            fmt::format("the accounts file {} is readable by other users (mode 0644): chmod 600 it",
                                        (state / "accounts.txt").string()),
                            fmt::format("the state directory {} is readable by other users (mode 0755): chmod 700 it",
                                        state.string()),
                            fmt::format("the friends file {} is readable by other users (mode 0644): chmod 600 it",
                                        (state / "friends.txt").string()),
                        }));
    set_mode(state, 0700);
}

TEST(StatePermissions, AFileGivenWithoutADirectoryIsCheckedWithTheWorkingDirectory) {
    TempDir dir;
    set_mode(dir.path(), 0750);
    const auto before = fs::current_path();
    fs::current_path(dir.path());
    const auto warnings = state_permission_warnings({{"accounts file", "accounts.txt"}});
    fs::current_path(before);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "the state directory . is readable by other users (mode 0750): chmod 700 it"}));
}

}  // namespace

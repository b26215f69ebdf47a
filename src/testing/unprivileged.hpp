#pragma once
// Runs a check as an unprivileged user, so that permission faults are met even when the tests
// run as root (as CI runs them), and hands paths to that user. Test code only.
//
// As root the check runs in a forked child that drops to "nobody"; what it changes in memory
// stays in the child, so it reports through its exit code. Already unprivileged, it runs in
// process. nullopt means no unprivileged user is to be had here.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace testing_support {

inline constexpr uid_t kNobody = 65534;

// Exit codes for the checks: 77 is taken (the child could not drop its rights).
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckFailed = 1;

inline std::optional<int> as_unprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) {
        return check();
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(77);
        }
        int code = kCheckFailed;
        try {
            code = check();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// Makes the path the unprivileged user's own (nothing to do when the tests run as that user).
inline bool give_to_unprivileged(const std::filesystem::path& path) {
    return ::geteuid() != 0 || ::chown(path.c_str(), kNobody, kNobody) == 0;
}

}  // namespace testing_support

// The web-session file: the login-token store as the website opens it (sessions of 14 days,
// eight a user) fails on any file with a message or loads at most one session a line. A session
// started then is saved in a file that opens again with the same sessions and still knows it;
// ending every session of its user leaves a file that opens without them.
//
// Input: one byte choosing the time, then the file.

#include <cstdint>
#include <limits>

#include "fuzz_support.hpp"
#include "login_tokens.hpp"
#include "private_file.hpp"
#include "random.hpp"

namespace {

std::expected<std::shared_ptr<MemoryLoginTokens>, std::string> open_sessions(const std::filesystem::path& path,
                                                                              std::uint64_t now) {
    auto store = MemoryLoginTokens::open(path, now, FakeEntropy().boxed());
    if (store) {
        (*store)->set_lifetime(MemoryLoginTokens::kSessionLifetime);
        (*store)->set_per_user_limit(MemoryLoginTokens::kSessionsPerUser);
    }
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const std::uint8_t when = input.byte();
    const std::uint64_t now = fuzz::time_of(when, 86400);
    const auto bytes = input.rest();
    const auto path = scratch.file(kWebSessionsFileName, bytes);

    auto store = open_sessions(path, now);
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    fuzz::check((*store)->len() <= split_lines(fuzz::as_text(bytes)).size(), "more sessions than lines");

    const UserId user{std::uint32_t{1} + (when & 7u)};
    auto token = (*store)->issue(user, now);
    fuzz::check(token.has_value(), "starting a session in a loaded store failed");
    const bool valid = now < std::numeric_limits<std::uint64_t>::max();
    fuzz::check((*store)->owner(*token, now) == (valid ? std::optional(user) : std::nullopt),
                "a fresh session without its owner");

    auto reopened = open_sessions(path, now);
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check((*reopened)->len() <= (*store)->len(), "reopening invented sessions");
    fuzz::check((*reopened)->owner(*token, now) == (*store)->owner(*token, now), "the saved file lost the session");
    if (valid) {
        fuzz::check((*reopened)->len() == (*store)->len(), "reopening lost sessions");
    }

    fuzz::check((*reopened)->revoke_user(user).has_value(), "logging out everywhere failed");
    auto after = open_sessions(path, now);
    fuzz::check(after.has_value(), "the store cannot open the file it wrote on logging out");
    fuzz::check(!(*after)->owner(*token, now), "a session outlived logging out everywhere");
    return 0;
}

#include "support/token_store_files.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/process.hpp"

namespace testing_support {

std::filesystem::path journal_beside(const std::filesystem::path& snapshot) {
    return std::filesystem::path(snapshot).replace_extension(".journal");
}

std::expected<std::map<std::string, CheckedToken>, std::string> read_token_store(const std::filesystem::path& snapshot) {
    const std::filesystem::path journal = journal_beside(snapshot);
    auto tokens = read_token_files(read_file(snapshot), read_file(journal));
    if (!tokens) {
        return std::unexpected(fmt::format("{} with {}: {}", snapshot.string(), journal.string(), tokens.error()));
    }
    return tokens;
}

std::string token_store_text(const std::filesystem::path& snapshot) {
    const auto tokens = read_token_store(snapshot);
    if (!tokens) {
        ADD_FAILURE() << tokens.error();
        return "unreadable token store: " + tokens.error();
    }
    std::string text;
    for (const auto& [digest, token] : *tokens) {
        text += fmt::format("{} {} {}\n", digest, token.user, token.expiry);
    }
    return text;
}

}  // namespace testing_support

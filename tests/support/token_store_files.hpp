#pragma once
// A token store as its files hold it, for whole-program tests. The game's login tokens and the
// website's sessions each keep a snapshot (login-tokens.txt, web-sessions.txt) that is only
// rewritten now and then, and a journal beside it (login-tokens.journal, web-sessions.journal)
// with every change since: the store's state is the journal replayed over the snapshot, never
// the snapshot alone. Both are read with read_token_files, strictly in the forms the server
// must write, not with the server's own loader.

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "support/crash_storm.hpp"

namespace testing_support {

// The journal that goes with a snapshot: its name with ".journal" in place of the extension.
std::filesystem::path journal_beside(const std::filesystem::path& snapshot);

// The entries the snapshot and its journal hold together, by the digest's hex. A file that is
// not there holds nothing.
std::expected<std::map<std::string, CheckedToken>, std::string> read_token_store(const std::filesystem::path& snapshot);

// Those entries as a snapshot written now would hold them, one "DIGEST USER EXPIRY" line each in
// the digest's order, so that a test can look for a user's lines in one text. Files that the
// strict reader refuses fail the calling test, and read as "unreadable token store: " and why.
std::string token_store_text(const std::filesystem::path& snapshot);

}  // namespace testing_support

// The accounts file: opening the store on any file either fails with a message or holds one
// account per line, each found by its name (with its stored capitals) and by its user ID. A
// file with accounts still to be numbered is written back at opening; that file must open again
// to the same accounts.
//
// Hashes are made at the cheapest Argon2id cost so that a run is spent on the parser; nothing
// here verifies a password, since a stored hash names its own (possibly huge) cost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "fuzz_support.hpp"
#include "private_file.hpp"
#include "random.hpp"

namespace {

constexpr Argon2Cost kCheapest{8, 1, 1};

std::expected<std::shared_ptr<MemoryAccounts>, std::string> open(const std::filesystem::path& path) {
    return MemoryAccounts::open(path, FakeEntropy().boxed(), kCheapest);
}

// The names of the file's lines, in order (every line names an account once the file opened).
std::vector<AccountName> names_in(std::string_view text) {
    std::vector<AccountName> names;
    for (std::string_view line : split_lines(text)) {
        auto name = AccountName::parse(line.substr(0, line.find(' ')));
        fuzz::check(name.has_value(), "an account loaded from a line without a valid name");
        names.push_back(*name);
    }
    return names;
}

std::vector<VerifiedAccount> accounts_of(const MemoryAccounts& store, const std::vector<AccountName>& names) {
    std::vector<VerifiedAccount> accounts;
    for (const AccountName& name : names) {
        auto found = store.find_by_name(name);
        fuzz::check(found.has_value(), "a loaded account not found by its name");
        fuzz::check(found->name == name, "an account that lost its capitals");
        auto by_id = store.find(found->id);
        fuzz::check(by_id.has_value() && *by_id == *found, "an account not found by its user ID");
        fuzz::check(found->id.value >= 1 && found->id.value <= UserId::kMax, "a user ID out of range");
        accounts.push_back(*found);
    }
    return accounts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    const std::span<const std::uint8_t> bytes(data, size);
    const auto path = scratch.file("accounts.txt", bytes);

    auto store = open(path);
    if (!store) {
        fuzz::check(!store.error().empty(), "a load failure without a message");
        return 0;
    }
    const auto names = names_in(fuzz::as_text(bytes));
    fuzz::check((*store)->len() == names.size(), "the store lost or invented accounts");
    const auto accounts = accounts_of(**store, names);
    if (auto next = (*store)->next_id()) {
        for (const auto& account : accounts) {
            fuzz::check(account.id < *next, "the next user ID is already taken");
        }
    }

    auto reopened = open(path);
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check(accounts_of(**reopened, names) == accounts, "reopening changed the accounts");
    return 0;
}

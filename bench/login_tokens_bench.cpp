// The cost of the login-token store at scale, against one Argon2id hash measured in the same run.
// With 100,000 tokens in the store's file it prints, each as a ratio to one hash at the server's
// cost (m=19456 KiB, t=2, p=1), the median over several rounds of:
//   - one password login as the lobby runs it: the account store's verify, then issue
//     (goal <= 1.2);
//   - eight password logins started at once on eight threads, until the last is answered
//     (goal <= 2.0);
// and, for the record, what issue alone costs, one at a time and eight at once (group commit
// writes the eight in two or so writes), and the least the eight logins can take with the
// process's password gate (four hashes at a time at most): ceil(8 / slots) hashes.
//
//   build/login_tokens_bench [--tokens N] [--rounds N] [--dir PATH]
//
// The files go to a scratch directory in the system's temporary directory unless --dir names a
// directory (put it on the disk whose sync cost is to be measured). A few seconds.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts.hpp"
#include "login_tokens.hpp"
#include "password_hash.hpp"
#include "private_file.hpp"
#include "random.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kLogins = 8;
constexpr std::uint64_t kNow = 1'800'000'000;

[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "login_tokens_bench: {}\n", message);
    std::exit(1);
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

std::string password_of(int user) { return fmt::format("bench-password-{}", user); }

// `count` entries for users 1000 and up, at most four each, none expiring during the run.
void write_token_file(const std::filesystem::path& file, std::size_t count) {
    std::mt19937_64 random(7);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, kTokenBytes> digest{};
        for (auto& byte : digest) {
            byte = static_cast<std::uint8_t>(random());
        }
        lines.push_back(fmt::format("{} {} {}\n", hex(digest), 1000 + i / 4, kNow + 86400 + i));
    }
    std::ranges::sort(lines);
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    if (auto wrote = write_private(file, text); !wrote) {
        fail(file_error(file, wrote.error()));
    }
}

double one_hash() {
    const std::array<std::uint8_t, 16> salt{'b', 'e', 'n', 'c', 'h', '-', 's', 'a', 'l', 't', '-', '1', '2', '3', '4', '5'};
    const auto start = SteadyClock::now();
    if (!argon2id_hash("reference password", salt, Argon2Cost{})) {
        fail("argon2id failed");
    }
    return seconds_since(start);
}

struct Stores {
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<MemoryLoginTokens> tokens;
    std::vector<UserId> users;
};

void log_in(Stores& stores, int user) {
    const auto name = AccountName::parse(fmt::format("bench{}", user));
    const auto verified = stores.accounts->verify(*name, password_of(user));
    if (!verified) {
        fail("verify failed");
    }
    if (auto issued = stores.tokens->issue(verified->id, kNow); !issued) {
        fail(issued.error().to_string());
    }
}

double simultaneous_logins(Stores& stores, bool with_password) {
    std::latch ready(kLogins + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLogins; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            if (with_password) {
                log_in(stores, i);
            } else if (!stores.tokens->issue(stores.users[static_cast<std::size_t>(i)], kNow)) {
                fail("issue failed");
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = SteadyClock::now();
    threads.clear();
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t token_count = 100'000;
    int rounds = 9;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--tokens") {
            token_count = static_cast<std::size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--dir") {
            base = argv[i + 1];
        } else {
            fail(fmt::format("unknown option {}", option));
        }
    }
    std::string pattern = (base / "login-tokens-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("cannot create a scratch directory");
    }
    const std::filesystem::path dir = pattern;

    write_token_file(dir / "login-tokens.txt", token_count);
    auto tokens = MemoryLoginTokens::open(dir / "login-tokens.txt", kNow);
    auto accounts = MemoryAccounts::open(dir / "accounts.txt");
    if (!tokens || !accounts) {
        fail(tokens ? accounts.error() : tokens.error());
    }
    Stores stores{*accounts, *tokens, {}};
    for (int i = 0; i < kLogins; ++i) {
        auto id = stores.accounts->create(*AccountName::parse(fmt::format("bench{}", i)), password_of(i));
        if (!id) {
            fail(id.error().to_string());
        }
        stores.users.push_back(*id);
    }
    const std::size_t file_bytes = std::filesystem::file_size(dir / "login-tokens.txt");

    std::vector<double> hashes, logins, groups, issues, group_issues;
    for (int round = 0; round < rounds; ++round) {
        hashes.push_back(one_hash());
        auto start = SteadyClock::now();
        log_in(stores, round % kLogins);
        logins.push_back(seconds_since(start));
        groups.push_back(simultaneous_logins(stores, true));
        group_issues.push_back(simultaneous_logins(stores, false));
        start = SteadyClock::now();
        if (!stores.tokens->issue(stores.users[0], kNow)) {
            fail("issue failed");
        }
        issues.push_back(seconds_since(start));
    }
    const double hash = median(hashes);
    const double login = median(logins);
    const double group = median(groups);
    const double issue = median(issues);
    const double group_issue = median(group_issues);
    const std::size_t slots = password_work_gate().slots();
    const std::size_t rounds_of_hashing = (kLogins + slots - 1) / slots;

    fmt::print("login_tokens_bench: {} tokens stored ({} bytes on disk), medians of {} rounds, hardware threads {}\n",
               stores.tokens->len(), file_bytes, rounds, std::thread::hardware_concurrency());
    fmt::print("one Argon2id hash (reference)       {:8.1f} ms\n", hash * 1000);
    fmt::print("one password login (verify + issue) {:8.1f} ms  ratio {:.2f} (goal <= 1.20)\n", login * 1000,
               login / hash);
    fmt::print("eight logins at once, until the last {:7.1f} ms  ratio {:.2f} (goal <= 2.00)\n", group * 1000,
               group / hash);
    fmt::print("  the password gate's floor: {} slots, so {} hashes one after another, ratio {:.2f}\n", slots,
               rounds_of_hashing, static_cast<double>(rounds_of_hashing));
    fmt::print("issue alone                         {:8.1f} ms  ratio {:.2f}\n", issue * 1000, issue / hash);
    fmt::print("eight issues at once, until the last {:7.1f} ms  ratio {:.2f}\n", group_issue * 1000,
               group_issue / hash);
    const bool met = login / hash <= 1.2 && group / hash <= 2.0;

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    fmt::print("{}\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}

// The cost of the login-token store at scale, against one Argon2id hash measured in the same run.
// For each store size (100,000 and 190,000 tokens by default) it prints, each as a ratio to one
// hash at the server's cost (m=19456 KiB, t=2, p=1), the median over several rounds of:
//   - one password login as the lobby runs it: the account store's verify, then issue
//     (goal <= 1.2);
//   - eight password logins started at once on eight threads, until the last is answered
//     (goal <= 2.2), beside the least the process's password gate allows (four hashes at a
//     time at most, so ceil(8 / slots) hashes one after another);
//   - the bytes written per login (the process's write count in /proc/self/io), goal <= 4 KiB;
// and, for the record, what issue alone costs, one at a time and eight at once. Then:
//   - the bytes written per change over a long run of logins at 100,000 tokens, snapshots
//     included (on a tmpfs, where the run takes seconds rather than the disk's syncs);
//   - the start-up with a 100,000-token snapshot and a journal of 50,000 changes (goal < 1 s).
//
//   build/login_tokens_bench [--tokens N[,N...]] [--rounds N] [--dir PATH]
//
// The files go to a scratch directory in the system's temporary directory unless --dir names a
// directory (put it on the disk whose sync cost is to be measured). Pin it to a few idle CPUs
// with taskset on a busy machine. Half a minute or so.

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts.hpp"
#include "journal_file.hpp"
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
std::vector<std::string> token_lines(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, kTokenBytes> digest{};
        for (auto& byte : digest) {
            byte = static_cast<std::uint8_t>(random());
        }
        lines.push_back(fmt::format("{} {} {}\n", hex(digest), 1000 + i / 4, kNow + 86400 + i));
    }
    return lines;
}

void write_token_file(const std::filesystem::path& file, std::size_t count) {
    std::vector<std::string> lines = token_lines(count, 7);
    std::ranges::sort(lines);
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    if (auto wrote = write_private(file, text); !wrote) {
        fail(file_error(file, wrote.error()));
    }
}

// The bytes this process has handed to write() so far ("wchar" in /proc/self/io).
std::uint64_t bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    fail("no wchar in /proc/self/io");
}

std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return std::thread::hardware_concurrency();
    }
    return static_cast<std::size_t>(CPU_COUNT(&set));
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

enum class Work { Login, IssueOnly, VerifyOnly };

double simultaneous(Stores& stores, Work work) {
    std::latch ready(kLogins + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLogins; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            switch (work) {
                case Work::Login: log_in(stores, i); break;
                case Work::IssueOnly:
                    if (!stores.tokens->issue(stores.users[static_cast<std::size_t>(i)], kNow)) {
                        fail("issue failed");
                    }
                    break;
                case Work::VerifyOnly:
                    if (!stores.accounts->verify(*AccountName::parse(fmt::format("bench{}", i)), password_of(i))) {
                        fail("verify failed");
                    }
                    break;
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = SteadyClock::now();
    threads.clear();
    return seconds_since(start);
}

std::filesystem::path scratch_directory(const std::filesystem::path& base) {
    std::string pattern = (base / "login-tokens-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(fmt::format("cannot create a scratch directory in {}", base.string()));
    }
    return pattern;
}

// One store size: the logins against the hash; whether the goals were met.
bool measure_logins(const std::filesystem::path& base, std::size_t token_count, int rounds) {
    const std::filesystem::path dir = scratch_directory(base);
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

    std::vector<double> hashes, logins, groups, issues, group_issues, syncs, group_verifies;
    JournalFile probe(dir / "sync-probe.journal", 0);
    std::uint64_t login_bytes = 0;
    int measured_logins = 0;
    for (int round = 0; round < rounds; ++round) {
        hashes.push_back(one_hash());
        const std::uint64_t written_before = bytes_written();
        auto start = SteadyClock::now();
        log_in(stores, round % kLogins);
        logins.push_back(seconds_since(start));
        groups.push_back(simultaneous(stores, Work::Login));
        login_bytes += bytes_written() - written_before;
        measured_logins += 1 + kLogins;
        group_issues.push_back(simultaneous(stores, Work::IssueOnly));
        group_verifies.push_back(simultaneous(stores, Work::VerifyOnly));
        start = SteadyClock::now();
        if (!stores.tokens->issue(stores.users[0], kNow)) {
            fail("issue failed");
        }
        issues.push_back(seconds_since(start));
        start = SteadyClock::now();
        if (!probe.append(std::string(99, 'x') + "\n", kNoFileLimit)) {
            fail("the sync probe failed");
        }
        syncs.push_back(seconds_since(start));
    }
    const double hash = median(hashes);
    const double login = median(logins);
    const double group = median(groups);
    const double issue = median(issues);
    const double group_issue = median(group_issues);
    const std::size_t slots = password_work_gate().slots();
    const std::size_t rounds_of_hashing = (kLogins + slots - 1) / slots;
    const double per_login = static_cast<double>(login_bytes) / measured_logins;

    fmt::print("{} tokens stored ({} bytes in the snapshot), medians of {} rounds\n", token_count, file_bytes, rounds);
    fmt::print("  one Argon2id hash (reference)        {:8.1f} ms\n", hash * 1000);
    fmt::print("  one password login (verify + issue)  {:8.1f} ms  ratio {:.2f} (goal <= 1.20)\n", login * 1000,
               login / hash);
    fmt::print("  eight logins at once, until the last {:8.1f} ms  ratio {:.2f} (goal <= 2.20; the password gate's "
               "floor: {} slots, so {} hashes one after another, ratio {:.2f})\n",
               group * 1000, group / hash, slots, rounds_of_hashing, static_cast<double>(rounds_of_hashing));
    fmt::print("  bytes written per login              {:8.0f}     (goal <= 4096)\n", per_login);
    fmt::print("  issue alone                          {:8.2f} ms  ratio {:.2f}\n", issue * 1000, issue / hash);
    fmt::print("  one synced 100-byte append (the disk's floor for a change) {:.2f} ms  ratio {:.2f}\n",
               median(syncs) * 1000, median(syncs) / hash);
    fmt::print("  eight issues at once, until the last {:8.2f} ms  ratio {:.2f}\n", group_issue * 1000,
               group_issue / hash);
    const double group_verify = median(group_verifies);
    fmt::print("  eight password checks at once, no token issued {:.1f} ms  ratio {:.2f} (the floor this machine "
               "gives the eight logins now; they take {:.2f} of it)\n",
               group_verify * 1000, group_verify / hash, group / group_verify);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return login / hash <= 1.2 && group / hash <= 2.2 && per_login <= 4096;
}

// Logins one after another at 100,000 tokens until the store has written two snapshots: the
// bytes per login with the snapshots' share. On a tmpfs when there is one, where syncs cost
// nothing and the run is short.
bool measure_sustained(const std::filesystem::path& base) {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path dir = scratch_directory(std::filesystem::is_directory(shm) ? shm : base);
    constexpr std::size_t kStored = 100'000;
    write_token_file(dir / "login-tokens.txt", kStored);
    auto tokens = MemoryLoginTokens::open(dir / "login-tokens.txt", kNow);
    if (!tokens) {
        fail(tokens.error());
    }
    int snapshots = 0;
    (*tokens)->set_write_step_hook([&](MemoryLoginTokens::WriteStep step) {
        snapshots += step == MemoryLoginTokens::WriteStep::Snapshot;
    });
    const std::uint64_t before = bytes_written();
    const auto start = SteadyClock::now();
    std::uint64_t logins = 0;
    // Users who already hold four tokens: every login pushes one out, as at a full community.
    while (snapshots < 2) {
        if (!(*tokens)->issue(UserId{static_cast<std::uint32_t>(1000 + logins % (kStored / 4))}, kNow)) {
            fail("issue failed");
        }
        ++logins;
    }
    const double per_login = static_cast<double>(bytes_written() - before) / static_cast<double>(logins);
    fmt::print("sustained: {} logins at {} tokens wrote {} snapshots, {:.0f} bytes per login all told, {:.1f} s "
               "(in {}) (goal <= 4096)\n",
               logins, kStored, snapshots, per_login, seconds_since(start), dir.parent_path().string());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return per_login <= 4096;
}

// Opening a 100,000-token snapshot with a journal of 50,000 changes (issues, and removals of
// tokens of both files).
bool measure_start_up(const std::filesystem::path& base) {
    const std::filesystem::path dir = scratch_directory(base);
    write_token_file(dir / "login-tokens.txt", 100'000);
    std::vector<std::string> snapshot_lines = token_lines(100'000, 7);
    std::vector<std::string> new_lines = token_lines(40'000, 11);
    std::string journal;
    for (std::size_t i = 0; i < 50'000; ++i) {
        if (i % 5 == 4) {
            const auto& gone = i % 2 ? snapshot_lines[i] : new_lines[i / 2];
            journal += "- " + gone.substr(0, 64) + "\n";
        } else {
            journal += "+ " + new_lines[i * 4 / 5];
        }
    }
    if (auto wrote = write_private(dir / "login-tokens.journal", journal); !wrote) {
        fail(file_error(dir / "login-tokens.journal", wrote.error()));
    }
    std::vector<double> times;
    std::size_t held = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = SteadyClock::now();
        auto opened = MemoryLoginTokens::open(dir / "login-tokens.txt", kNow);
        times.push_back(seconds_since(start));
        if (!opened) {
            fail(opened.error());
        }
        held = (*opened)->len();
    }
    const double took = median(times);
    fmt::print("start-up: a 100000-token snapshot and a 50000-change journal ({} bytes) open in {:.0f} ms, {} tokens "
               "held (goal < 1000 ms)\n",
               journal.size(), took * 1000, held);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return took < 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> token_counts{100'000, 190'000};
    int rounds = 9;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--tokens") {
            token_counts.clear();
            for (const char* at = argv[i + 1]; *at;) {
                char* end = nullptr;
                token_counts.push_back(std::strtoull(at, &end, 10));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *end) {
                    fail("--tokens takes N[,N...]");
                }
            }
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--dir") {
            base = argv[i + 1];
        } else {
            fail(fmt::format("unknown option {}", option));
        }
    }
    fmt::print("login_tokens_bench: in {}, {} of {} hardware threads usable\n", base.string(), usable_cpus(),
               std::thread::hardware_concurrency());
    bool met = true;
    for (const std::size_t count : token_counts) {
        met = measure_logins(base, count, rounds) && met;
    }
    met = measure_sustained(base) && met;
    met = measure_start_up(base) && met;
    fmt::print("{}\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}

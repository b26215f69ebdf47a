// The cost of a login check: `verify` with a known name and a wrong password, and with an
// unknown name (the dummy hash), against one Argon2id hash at the same parameters computed in
// this process by the library, and against one run of the argon2 command-line tool.
//
// Goals: the two checks cost the same (within 0.90 to 1.10 of each other), or the time of a
// failed login tells whether a name exists; and each costs at most 1.10 times one in-process
// hash, which is the work a check has to do (one hash and a compare; the reference hash takes
// fresh memory from malloc each time, the store reuses its mapped blocks, so a check may come
// out below one hash). The argon2 tool's figure
// is printed beside it for comparison only: it computes one hash too (it is called with -e, so
// it prints the encoded hash and verifies nothing), but its time also holds starting a process.
//
// Run: build/accounts_bench   (the argon2 tool must be on the PATH for its figure)

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "accounts.hpp"

extern char** environ;

namespace {

std::shared_ptr<MemoryAccounts> g_store;

AccountName name(std::string_view text) { return *AccountName::parse(text); }

void VerifyKnownNameWrongPassword(benchmark::State& state) {
    const AccountName racer = name("racer");
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_store->verify(racer, "not the password"));
    }
}

void VerifyUnknownName(benchmark::State& state) {
    const AccountName ghost = name("ghost");
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_store->verify(ghost, "not the password"));
    }
}

// One Argon2id hash in this process at the store's parameters: the reference of the goal.
void Argon2LibraryHash(benchmark::State& state) {
    const std::string_view password = "not the password";
    const std::string_view salt = "benchsaltbenchsalt";
    char encoded[128];
    for (auto _ : state) {
        const int status = argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt.data(),
                                                 salt.size(), 32, encoded, sizeof encoded);
        if (status != ARGON2_OK) {
            state.SkipWithError(argon2_error_message(status));
            return;
        }
        benchmark::DoNotOptimize(encoded);
    }
}

// One run of `argon2 SALT -id -t 2 -k 19456 -p 1 -l 32 -e` with the password on its standard
// input, from spawn to exit: one hash, printed in its encoded form. False when the tool cannot
// be run.
bool run_argon2_tool() {
    int input[2];
    if (::pipe(input) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "argon2";
    char salt[] = "benchsaltbenchsalt";
    char type[] = "-id", t[] = "-t", t_value[] = "2", k[] = "-k", k_value[] = "19456", p[] = "-p", p_value[] = "1",
         l[] = "-l", l_value[] = "32", e[] = "-e";
    char* argv[] = {program, salt, type, t, t_value, k, k_value, p, p_value, l, l_value, e, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return false;
    }
    const std::string_view password = "not the password";
    const bool wrote = ::write(input[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(input[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Argon2ToolHash(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_argon2_tool()) {
            state.SkipWithError("the argon2 command-line tool could not be run");
            return;
        }
    }
}

// Keeps each benchmark's median real time per iteration (in the benchmarks' common unit)
// besides printing the runs.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

// Repetitions in random interleaving (set in main) spread a busy machine's noise over all three.
BENCHMARK(VerifyKnownNameWrongPassword)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(8)->UseRealTime();
BENCHMARK(VerifyUnknownName)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(8)->UseRealTime();
BENCHMARK(Argon2LibraryHash)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(8)->UseRealTime();
BENCHMARK(Argon2ToolHash)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(8)->UseRealTime();

int main(int argc, char** argv) {
    if (argc < 1) {
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("valdrome-accounts-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto opened = MemoryAccounts::open(dir / "accounts.txt");
    if (!opened) {
        std::fprintf(stderr, "accounts_bench: %s\n", opened.error().c_str());
        return 1;
    }
    g_store = *opened;
    if (auto created = g_store->create(name("racer"), "the real password"); !created) {
        std::fprintf(stderr, "accounts_bench: %s\n", created.error().to_string().c_str());
        return 1;
    }

    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_store.reset();
    std::filesystem::remove_all(dir);

    const auto& times = reporter.times;
    const auto known = times.find("VerifyKnownNameWrongPassword");
    const auto unknown = times.find("VerifyUnknownName");
    const auto tool = times.find("Argon2ToolHash");
    const auto library = times.find("Argon2LibraryHash");
    if (known == times.end() || unknown == times.end()) {
        return 1;
    }
    const double names = unknown->second / known->second;
    std::printf("unknown name / known name:         %.3f  (goal: within 0.90 to 1.10)\n", names);
    if (library == times.end()) {
        std::printf("one in-process hash not measured: no reference for the goal\n");
        return 1;
    }
    std::printf("known name / one in-process hash:   %.3f  (goal: at most 1.10)\n", known->second / library->second);
    std::printf("unknown name / one in-process hash: %.3f  (goal: at most 1.10)\n", unknown->second / library->second);
    if (tool == times.end()) {
        std::printf("argon2 tool not run: no comparison with it\n");
        return 0;
    }
    std::printf("known name / argon2 tool (one hash, -e, and a process start): %.3f  (for comparison, no goal)\n",
                known->second / tool->second);
    std::printf("one in-process hash / argon2 tool:                            %.3f  (for comparison, no goal)\n",
                library->second / tool->second);
    return 0;
}

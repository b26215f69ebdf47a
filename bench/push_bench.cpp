// The cost of Web Push, against references measured in the same run.
//
//   push_bench prepare
//       CPU time of preparing one push (sealing the payload for the browser and signing the
//       VAPID token: PushSender::request) against what `openssl speed` reports for one P-256
//       ECDH plus one P-256 ECDSA signature on this machine. Goal: at most 1.5 times.
//   push_bench signin [ROUNDS]   (20 by default)
//       A player with 200 subscribed friends signs in: the time the friend notifier adds to the
//       presence call (goal: under 1 ms) and the time until all 200 pushes have reached a local
//       push service (plain HTTP on 127.0.0.1, an ephemeral port, through the test prefix).
//       Run it inside its own network namespace on a shared machine.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "push/notifier.hpp"
#include "push/sender.hpp"
#include "testing/local_push_service.hpp"
#include "testing/push_browser.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

using testing_support::kBrowserPublic;
constexpr std::string_view kAuth = testing_support::kBrowserAuth;
constexpr std::size_t kFriends = 200;

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The operations per second `openssl speed` prints on the line naming the algorithm: the last
// number of the line (ECDH's op/s) or the one before it (ECDSA's sign/s, before verify/s).
std::optional<double> rate_on_line(const std::string& output, std::string_view name, int from_end) {
    std::size_t at = output.find(name);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end = output.find('\n', at);
    std::vector<std::string> words;
    std::string line = output.substr(at, end - at);
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t start = line.find_first_not_of(' ', i);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t stop = line.find(' ', start);
        words.push_back(line.substr(start, stop - start));
        i = stop == std::string::npos ? line.size() : stop;
    }
    if (words.size() < static_cast<std::size_t>(from_end)) {
        return std::nullopt;
    }
    return std::stod(words[words.size() - static_cast<std::size_t>(from_end)]);
}

std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    ::pclose(pipe);
    return output;
}

push::PushSender make_sender(push::EndpointPolicy policy) {
    OsEntropy entropy;
    auto key = std::make_shared<const push::VapidKey>(*push::VapidKey::generate(entropy));
    return push::PushSender("https://valdrome.example", std::move(policy), key, std::make_shared<SystemWallClock>());
}

struct Reference {
    double ecdh_rate = 0;
    double sign_rate = 0;
    double seconds() const { return 1.0 / ecdh_rate + 1.0 / sign_rate; }
};

std::optional<Reference> measure_reference() {
    const std::string output = run("openssl speed -seconds 2 ecdhp256 ecdsap256 2>/dev/null");
    const auto sign_rate = rate_on_line(output, "ecdsa (nistp256)", 2);
    const auto ecdh_rate = rate_on_line(output, "ecdh (nistp256)", 1);
    if (!sign_rate || !ecdh_rate) {
        std::cerr << "push_bench: cannot read the output of openssl speed:\n" << output;
        return std::nullopt;
    }
    return Reference{*ecdh_rate, *sign_rate};
}

// CPU seconds per prepared push over about two seconds of CPU time, and how many.
std::optional<std::pair<double, std::size_t>> measure_ours(const push::PushSender& sender) {
    const auto subscription =
        *push::Subscription::parse_stored("https://fcm.googleapis.com/fcm/send/bench", kBrowserPublic, kAuth);
    const auto message = push::friend_online_message(UserId{42}, "Benchmarker");
    std::size_t count = 0;
    const double start = cpu_seconds();
    double spent = 0;
    while (spent < 2.0) {
        for (int i = 0; i < 50; ++i) {
            if (!sender.request(subscription, message)) {
                std::cerr << "push_bench: a request failed\n";
                return std::nullopt;
            }
        }
        count += 50;
        spent = cpu_seconds() - start;
    }
    return std::pair{spent / static_cast<double>(count), count};
}

// The machine may be shared and its load change from one second to the next: the reference
// and this code are measured in turns, three times, each turn's ratio is printed, and the
// verdict takes the median turn.
int prepare() {
    const auto sender = make_sender({});
    std::vector<double> ratios;
    for (int turn = 1; turn <= 3; ++turn) {
        const auto reference = measure_reference();
        const auto ours = reference ? measure_ours(sender) : std::nullopt;
        if (!reference || !ours) {
            return 1;
        }
        const double ratio = ours->first / reference->seconds();
        ratios.push_back(ratio);
        fmt::print("turn {}: openssl speed: P-256 ECDH {:.0f} op/s, P-256 ECDSA sign {:.0f} op/s: reference {:.1f} us; "
                   "prepare one push (encrypt + sign, PushSender::request): {:.1f} us CPU over {} pushes; ratio {:.2f}\n",
                   turn, reference->ecdh_rate, reference->sign_rate, reference->seconds() * 1e6, ours->first * 1e6,
                   ours->second, ratio);
    }
    std::ranges::sort(ratios);
    const double median = ratios[1];
    fmt::print("ratio to the reference, median of 3 turns: {:.2f} (goal <= 1.50): {}\n", median,
               median <= 1.5 ? "met" : "NOT MET");
    return 0;
}

int signin(int rounds) {
    testing_support::LocalPushService service;
    testing_support::TempDir dir;
    const auto path = dir / "push-subscriptions.txt";
    std::vector<UserId> friends;
    {
        std::ofstream out(path);
        for (std::uint32_t id = 1000; id < 1000 + kFriends; ++id) {
            out << fmt::format("sub {} {}f{} {} {}\n", id, service.prefix(), id, kBrowserPublic, kAuth);
            friends.push_back(UserId{id});
        }
    }
    auto store = *push::MemoryPushStore::open(path);
    const auto policy = push::EndpointPolicy{}.with_test_prefix(service.prefix());
    push::TransportSettings settings;
    settings.allow_private = true;
    settings.schemes = policy.schemes();
    std::size_t delivered = 0;
    std::mutex log_mutex;
    auto notifier = *push::FriendNotifier::spawn(
        store,
        [&](std::string_view line) {
            std::lock_guard lock(log_mutex);
            delivered += line.find(": delivered via ") != std::string_view::npos;
        },
        make_sender(policy), push::HttpPushTransport::with_settings(settings), std::make_unique<SystemClock>());

    std::vector<double> call_us;
    std::vector<double> call_cpu_us;
    std::vector<double> delivery_ms;
    bool all_reached = true;
    for (int round = 0; round < rounds; ++round) {
        const UserId player{static_cast<std::uint32_t>(10 + round)};
        const auto before = std::chrono::steady_clock::now();
        const double cpu_before = thread_cpu_seconds();
        notifier->announce(player, "Benchmarker", friends);
        call_cpu_us.push_back((thread_cpu_seconds() - cpu_before) * 1e6);
        const auto returned = std::chrono::steady_clock::now();
        const bool reached = service.wait_for_requests(kFriends * static_cast<std::size_t>(round + 1), 60s);
        const auto done = std::chrono::steady_clock::now();
        all_reached = all_reached && reached;
        call_us.push_back(std::chrono::duration<double, std::micro>(returned - before).count());
        delivery_ms.push_back(std::chrono::duration<double, std::milli>(done - before).count());
    }
    notifier->wait_idle(60s);
    std::ranges::sort(call_us);
    std::ranges::sort(call_cpu_us);
    const double median = call_us[call_us.size() / 2];
    fmt::print("sign-in of a player with {} subscribed friends, {} rounds\n", kFriends, rounds);
    fmt::print("presence call with the notifier: wall time median {:.0f} us, worst {:.0f} us; CPU time median {:.0f} "
               "us, worst {:.0f} us\n",
               median, call_us.back(), call_cpu_us[call_cpu_us.size() / 2], call_cpu_us.back());
    fmt::print("median wall time / 1 ms budget = {:.2f} (goal < 1): {}\n", median / 1000.0,
               median < 1000.0 ? "met" : "NOT MET");
    std::ranges::sort(delivery_ms);
    fmt::print("all {} pushes of a sign-in at the local push service after: median {:.0f} ms, worst {:.0f} ms\n",
               kFriends, delivery_ms[delivery_ms.size() / 2], delivery_ms.back());
    fmt::print("requests received {} of {}, delivered log lines {}, connections {}: {}\n", service.request_count(),
               kFriends * static_cast<std::size_t>(rounds), delivered, service.connections(),
               all_reached ? "all reached" : "NOT ALL REACHED");
    return all_reached ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare") {
        return prepare();
    }
    if (mode == "signin") {
        return signin(argc > 2 ? std::stoi(argv[2]) : 20);
    }
    std::cerr << "usage: push_bench prepare | push_bench signin [ROUNDS]\n";
    return 2;
}

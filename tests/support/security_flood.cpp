#include "support/security_flood.hpp"

#include <atomic>
#include <charconv>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/web_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificates.hpp"

namespace testing_support {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "FloodTarget";
constexpr std::string_view kSummaryMark = "… and ";

// One attacker's thread: a login page for its form, then wrong passwords until the time is up.
void flood_from(const SecurityFloodOptions& options, const IpAddress& from, const std::filesystem::path& ca,
                SteadyClock::time_point until, std::atomic<std::uint64_t>& attempts) {
    WebClient client(options.server, from, ca);
    const auto page = client.request("/login", "", std::nullopt);
    const std::string cookies = "__Host-anon=" + page.cookie("__Host-anon").value_or("");
    const std::string form = fmt::format("name={}&password=not-the-password&csrf={}", kTarget, csrf_of(page.body));
    while (SteadyClock::now() < until) {
        if (client.request("/login", cookies, form).answered) {
            ++attempts;
        }
    }
}

// The events a security line stands for: n for "… and {n} more …", else one.
std::uint64_t events_of(std::string_view line) {
    const auto at = line.find(kSummaryMark);
    if (at == std::string_view::npos) {
        return 1;
    }
    std::string digits;
    for (const char c : line.substr(at + kSummaryMark.size())) {
        if (c == ',') {
            continue;
        }
        if (c < '0' || c > '9') {
            break;
        }
        digits += c;
    }
    std::uint64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
}

}  // namespace

double SecurityFloodReport::lines_per_minute() const {
    return flood.count() > 0 ? static_cast<double>(lines) * 60000.0 / static_cast<double>(flood.count()) : 0.0;
}

double SecurityFloodReport::events_per_minute() const {
    return flood.count() > 0 ? static_cast<double>(events) * 60000.0 / static_cast<double>(flood.count()) : 0.0;
}

SecurityFloodReport run_security_flood(const SecurityFloodOptions& options) {
    SecurityFloodReport report;
    const auto note = [&](std::string_view line) {
        if (options.progress) {
            options.progress(line);
        }
    };
    TempDir dir;
    if (!make_certificate(dir.path() / "chain.pem", dir.path() / "key.pem", KeyKind::P256, std::string(kWebHost))) {
        report.problem = "openssl could not make a test certificate";
        return report;
    }
    {
        ServerProcess add({"add-account", std::string(kTarget)}, dir.path(), "the-real-password\n");
        if (add.wait(30s).status != 0) {
            report.problem = "the flood's target account could not be made";
            return report;
        }
    }
    ServerProcess server({"serve", "--bind", options.server.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                          "key.pem", "--web-origin", "https://" + std::string(kWebHost)},
                         dir.path());
    if (!server.wait_for_out("website redirect listening", 30s)) {
        report.problem = "the server did not start: " + server.err();
        return report;
    }
    report.started = true;
    WebClient::global_init();
    note(fmt::format("flooding /login from {} addresses, {} threads each, for {} s", options.attackers.size(),
                     options.threads_per_attacker, options.flood.count() / 1000));
    std::atomic<std::uint64_t> attempts{0};
    const auto began = SteadyClock::now();
    const auto until = began + options.flood;
    {
        std::vector<std::jthread> threads;
        for (const IpAddress& from : options.attackers) {
            for (int i = 0; i < options.threads_per_attacker; ++i) {
                threads.emplace_back([&, from] { flood_from(options, from, dir.path() / "chain.pem", until, attempts); });
            }
        }
    }
    report.flood = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    report.attempts = attempts.load();
    // Every minute the flood opened is over a minute after its end; one more try then (its own
    // line is left out of the count) makes the server write the summaries due.
    note("waiting for the last minute of the flood to be over");
    std::this_thread::sleep_until(SteadyClock::now() + 61s);
    IpAddress last = options.attackers.front();
    last.bytes[2] = static_cast<std::uint8_t>(last.bytes[2] + 1);
    {
        WebClient client(options.server, last, dir.path() / "chain.pem");
        (void)client.request("/login", "", std::nullopt);
    }
    std::this_thread::sleep_for(500ms);
    std::istringstream err(server.err());
    const std::string last_text = fmt::format(" from {}", last);
    for (std::string line; std::getline(err, line);) {
        if (!line.starts_with("[web] security: ") || line.ends_with(last_text)) {
            continue;
        }
        ++report.lines;
        const std::uint64_t events = events_of(line);
        report.events += events;
        if (line.find(kSummaryMark) != std::string::npos) {
            ++report.summaries;
        }
    }
    return report;
}

std::string summary(const SecurityFloodReport& report) {
    if (!report.started) {
        return "security flood not run: " + report.problem;
    }
    const double before = report.events_per_minute();
    const double after = report.lines_per_minute();
    return fmt::format(
        "security lines per minute under the log-in flood ({} posts in {:.1f} s): {:.0f}/min with one line per "
        "event (the lines before summing up), {:.0f}/min written ({} lines, {} of them summaries); ratio {:.2e}",
        report.attempts, static_cast<double>(report.flood.count()) / 1000.0, before, after, report.lines,
        report.summaries, before > 0 ? after / before : 0.0);
}

}  // namespace testing_support

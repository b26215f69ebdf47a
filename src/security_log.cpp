/*
 * Limits repeated log lines by keeping one window per key of prefix, what, network and detail.
 * write closes the windows that have ended, then either counts the line in its open window or
 * opens a new window and passes the line on. The windows live in a map, and a deque of iterators
 * into it gives the order in which they close.
 */
#include "security_log.hpp"

#include <fmt/format.h>

#include <algorithm>

SecurityLog::SecurityLog(std::shared_ptr<const Clock> clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)) {}

std::string with_thousands(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: "1234" gets it at i = 1,
        // with three left, and becomes "1,234".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

std::string SecurityLog::network_of(const IpAddress& address) {
    IpAddress network = address;
    const bool mapped = address.v6 && std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                                  [](std::uint8_t b) { return b == 0; }) &&
                        address.bytes[10] == 0xff && address.bytes[11] == 0xff;
    if (mapped) {
        network = IpAddress::v4({address.bytes[12], address.bytes[13], address.bytes[14], 0});
        return fmt::format("{}/24", network.to_string());
    }
    if (!address.v6) {
        network.bytes[3] = 0;
        return fmt::format("{}/24", network.to_string());
    }
    // Clears bytes 8 to 15 and so keeps the first 64 bits.
    std::fill(network.bytes.begin() + 8, network.bytes.end(), 0);
    return fmt::format("{}/64", network.to_string());
}

void SecurityLog::close_ended_locked(Instant now) {
    // The caller holds mutex_. The stored iterators stay valid because a map keeps them through
    // inserts and through the erasing of other entries.
    while (!by_start_.empty() && now - by_start_.front()->second.start >= kSecuritySummaryWindow) {
        const auto window = by_start_.front();
        by_start_.pop_front();
        const Window& ended = window->second;
        if (ended.repeats > 0) {
            const std::string detail = ended.detail.empty() ? "" : fmt::format(" ({})", ended.detail);
            sink_(fmt::format("{}… and {} more {}{} from {} in the last minute\n", ended.prefix,
                              with_thousands(ended.repeats), ended.what, detail, ended.network));
        }
        // Erased last, since ended refers into this entry.
        windows_.erase(window);
    }
}

void SecurityLog::write(const SecurityKind& kind, const IpAddress& about, std::string_view detail,
                        std::string_view line) {
    const Instant now = clock_->now();
    const std::string network = network_of(about);
    Key key{std::string(kind.prefix), std::string(kind.what), network, std::string(detail)};
    std::lock_guard lock(mutex_);
    close_ended_locked(now);
    // Looked up before the size check, so repeats of an open window are still counted when the
    // table is full.
    if (auto open = windows_.find(key); open != windows_.end()) {
        ++open->second.repeats;
        return;
    }
    if (windows_.size() < kMaxSecurityWindows) {
        const auto opened =
            windows_.emplace(std::move(key), Window{now, std::string(kind.prefix), std::string(kind.what), std::string(detail), network, 0}).first;
        by_start_.push_back(opened);
    }
    // Runs with mutex_ held, so the sink must not call back into this log.
    sink_(line);
}

void SecurityLog::flush() {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    close_ended_locked(now);
}

std::size_t SecurityLog::open_windows() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

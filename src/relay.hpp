#pragma once
// The UDP relay between players of one game who cannot reach each other directly.
//
// A player sends the relay its ticket and the virtual address of the player it wants to reach;
// the relay checks the ticket and its rate, checks in the game directory that both are in one
// game, and forwards the payload, marked with the sender's virtual address, to the endpoint from
// which the destination's own latest accepted datagram came.
//
// Datagram to the relay, 28 to 1428 bytes:
//   0-3 "VRY1", 4-19 ticket, 20-21 passed on unchanged, 22-25 destination's virtual address
//   (big-endian), 26-27 ignored, 28- payload of up to 1400 bytes.
// Forwarded datagram: 0-3 "VRY1", 4-7 sender's virtual address, 8-9 bytes 20-21, 10- payload.
//
// Each ticket's record holds, besides its rate window and endpoint, the other players of its
// game with their records, so that a datagram costs one lookup of its ticket. The record is
// refreshed from the directory whenever the directory's membership version for the player has
// changed since (any entry into or departure from the player's game, the player's own
// included), and a fellow's record that was revoked is looked up again, so a record never
// forwards into a game the player has left or to a ticket that is gone.
//
// The relay thread takes datagrams in batches (one receive and one send call per batch) and
// forwards each in place in its receive buffer.
//
// Lock order: the tickets mutex, then (inside it) the game directory's. The directory never
// calls the relay, so the order is never reversed.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clock.hpp"
#include "console.hpp"
#include "games.hpp"
#include "io_error.hpp"
#include "net.hpp"
#include "user_id.hpp"

inline constexpr std::uint16_t kRelayPort = 17560;
inline constexpr std::size_t kRelayMinDatagram = 28;
inline constexpr std::size_t kRelayMaxDatagram = 1428;
// One byte more than the largest datagram, so that anything longer shows as too long.
inline constexpr std::size_t kRelayReceiveBuffer = kRelayMaxDatagram + 1;
inline constexpr std::size_t kForwardHeaderSize = 10;
inline constexpr std::array<std::uint8_t, 4> kRelayMagic{'V', 'R', 'Y', '1'};

// The 16 random bytes that let a player use the relay. A credential: wiped when dropped.
struct Ticket {
    std::array<std::uint8_t, 16> bytes{};

    Ticket() = default;
    explicit Ticket(const std::array<std::uint8_t, 16>& from) : bytes(from) {}
    explicit Ticket(std::span<const std::uint8_t, 16> from);
    Ticket(const Ticket&) = default;
    Ticket& operator=(const Ticket&) = default;
    ~Ticket();

    bool operator==(const Ticket& other) const;
};

struct TicketHash {
    std::size_t operator()(const Ticket& ticket) const noexcept;
};

// At most `maximum` datagrams per ticket in each window.
struct RateLimit {
    Duration window;
    std::uint32_t maximum;
};

inline constexpr RateLimit kRelayRateLimit{std::chrono::seconds(1), 1000};

enum class DropReason {
    Malformed,
    UnknownTicket,
    RateLimited,
    NotInSameGame,
    PeerNotReachable,
};
inline constexpr std::size_t kDropReasonCount = 5;

// The texts of the drop report: "malformed", "unknown ticket", "rate limited",
// "not in the same game", "peer not reachable yet".
std::string_view to_string(DropReason reason);

struct Forwarding {
    SocketAddress destination;          // the destination player's latest endpoint
    std::vector<std::uint8_t> datagram;  // the 10-byte header and the payload
    IpAddress sender;                    // virtual addresses
    IpAddress receiver;

    std::span<const std::uint8_t> payload() const {
        return std::span(datagram).subspan(kForwardHeaderSize);
    }
};

// Where an accepted datagram goes: the destination player's latest endpoint, and the sender's
// and the destination's virtual addresses (host order).
struct RelayRoute {
    SocketAddress destination;
    std::uint32_t sender_bits = 0;
    std::uint32_t receiver_bits = 0;
};

class Metrics;

class Relay {
public:
    Relay(std::shared_ptr<const GameDirectory> games, RateLimit limit, std::unique_ptr<Clock> clock);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();

    // Replaces whatever ticket the user held: one ticket per user. The new ticket starts a
    // window now and has no endpoint until its first accepted datagram.
    void issue(const Ticket& ticket, UserId user);
    // Removes the ticket if present.
    void revoke(const Ticket& ticket);

    // Checks one datagram from `source` and says where it goes, or why it is dropped. An
    // accepted datagram (one within its ticket's rate) makes `source` the sender's endpoint,
    // even when it is then dropped for its destination. Costs the same whatever the number of
    // tickets and games.
    std::expected<Forwarding, DropReason> handle(const SocketAddress& source, std::span<const std::uint8_t> datagram);
    // The same at a time the caller has just read from `now()`, so that the relay thread reads
    // the clock once per datagram for this and its drop report.
    std::expected<Forwarding, DropReason> handle(const SocketAddress& source, std::span<const std::uint8_t> datagram,
                                                 Instant now);

    // The checks of handle() alone, for the relay thread, which builds the forwarded datagram
    // in its own buffer.
    std::expected<RelayRoute, DropReason> route(const SocketAddress& source,
                                                std::span<const std::uint8_t> datagram, Instant now);

    Instant now() const { return clock_->now(); }

private:
    struct Holder;
    // Another player of the holder's game, with that player's record as last looked up (none
    // when the player held no ticket then).
    struct Fellow {
        std::uint32_t address_bits;
        UserId user;
        std::shared_ptr<Holder> holder;
    };
    struct Holder {
        Instant window_start;
        std::optional<SocketAddress> endpoint;
        UserId user;
        std::uint32_t datagrams = 0;  // in the current window
        bool revoked = false;         // for the records of fellows that still point here
        // The other players of the user's game, as of that membership version.
        std::optional<std::uint64_t> fellows_version;
        std::vector<Fellow> fellows;
    };

    bool within_rate(Holder& holder, Instant now) const;
    // Under the tickets lock.
    void refresh_fellows(Holder& holder);
    Holder* reachable(Fellow& fellow);
    std::shared_ptr<Holder> holder_of(UserId user) const;

    std::shared_ptr<const GameDirectory> games_;
    RateLimit limit_;
    std::unique_ptr<Clock> clock_;

    using Tickets = std::unordered_map<Ticket, std::shared_ptr<Holder>, TicketHash>;
    void erase(Tickets::iterator entry);

    std::mutex mutex_;
    Tickets tickets_;
    // The entry of `tickets_` that each user holds (its nodes stay put until erased), so that a
    // destination's holder is found without a scan over the tickets.
    std::unordered_map<UserId, Tickets::value_type*> ticket_of_user_;
};

inline constexpr std::uint64_t kRecordingFileLimit = 50000;

// With --relay-dump: every forwarded payload in a file of its own in one directory, named
// "{number:06}-{sender}-to-{receiver}.bin" with the virtual addresses in dotted decimal.
class RelayRecording {
public:
    // Creates the directory and any missing parents.
    static std::expected<RelayRecording, IoError> create(std::filesystem::path directory,
                                                         std::uint64_t file_limit = kRecordingFileLimit);

    // Whether the file limit is reached.
    bool full() const { return files_written_ >= file_limit_; }
    // Writes the forwarding's payload to a new file under the next number. The file is created
    // afresh, exclusively and without following links, so a name that exists already (a link
    // planted at the predictable name, say) is never written through: that write fails with
    // kind AlreadyExists, nothing is counted as written, and the next write takes the next
    // number.
    std::expected<void, IoError> write(const Forwarding& forwarding);
    std::expected<void, IoError> write(const IpAddress& sender, const IpAddress& receiver,
                                       std::span<const std::uint8_t> payload);

    const std::filesystem::path& directory() const { return directory_; }
    std::uint64_t files_written() const { return files_written_; }

private:
    RelayRecording(std::filesystem::path directory, std::uint64_t file_limit)
        : directory_(std::move(directory)), file_limit_(file_limit) {}

    std::filesystem::path directory_;
    std::uint64_t file_limit_;
    std::uint64_t files_written_ = 0;
    std::uint64_t names_taken_ = 0;
};

namespace relay {

inline constexpr Duration kDropReportInterval = std::chrono::seconds(60);

// Dropped datagrams counted by reason since the last report.
class DropTally {
public:
    void add(DropReason reason) { ++counts_[static_cast<std::size_t>(reason)]; }
    bool empty() const;
    void clear() { counts_ = {}; }
    // As a map from reason text to count, in the order of the texts: {"unknown ticket": 3}.
    std::string to_string() const;

private:
    std::array<std::uint64_t, kDropReasonCount> counts_{};
};

// What was forwarded and dropped since the last time the tally was taken, datagrams and bytes;
// the relay thread hands it to the metrics once per batch.
struct Tally {
    std::uint64_t forwarded = 0;
    std::uint64_t forwarded_bytes = 0;
    std::array<std::uint64_t, kDropReasonCount> dropped{};
    std::array<std::uint64_t, kDropReasonCount> dropped_bytes{};

    bool empty() const;
    std::uint64_t dropped_total() const;
};

using Sender = std::function<void(const SocketAddress& to, std::span<const std::uint8_t> datagram)>;

// A datagram to send: where, and the bytes (inside the buffer it was received in).
struct Outgoing {
    SocketAddress to;
    std::span<const std::uint8_t> datagram;
};

// Turns an accepted datagram into its forwarded form in place: the 10-byte header is written
// over bytes 18-27, just before the payload. The forwarded bytes, a part of `received`.
std::span<const std::uint8_t> forward_in_place(std::span<std::uint8_t> received, std::uint32_t sender_bits);

// What the relay thread does with each received datagram, apart from the socket: forward it
// (send errors are the sender's to ignore), record it, count drops and report them at most once
// a minute, and only while datagrams keep arriving.
class Worker {
public:
    Worker(std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log, Sender send);

    // Handles one datagram and sends its forwarding through the sender.
    void on_datagram(const SocketAddress& source, std::span<const std::uint8_t> datagram);
    // Handles one datagram of a batch received at `now`: its forwarding, written in place in
    // `datagram`, for the caller to send; none when it is dropped.
    std::optional<Outgoing> take(const SocketAddress& source, std::span<std::uint8_t> datagram, Instant now);
    Instant now() const { return relay_->now(); }
    bool recording() const { return recording_.has_value(); }
    // What take() forwarded and dropped since the last call, and a fresh tally.
    Tally take_tally() { return std::exchange(batch_, Tally{}); }

private:
    void record(const RelayRoute& route, std::span<const std::uint8_t> payload);
    void report_drops(Instant now);

    std::shared_ptr<Relay> relay_;
    std::optional<RelayRecording> recording_;
    Logger log_;
    Sender send_;
    DropTally tally_;
    Tally batch_;
    Instant last_report_;
};

// Starts the relay thread on the bound UDP socket; it runs for the life of the process unless
// `stop` is requested (tests), which wakes a waiting receive. Lines go to `log`; each batch's
// tally to `metrics` when there are any.
std::thread spawn(Socket socket, std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log,
                  std::stop_token stop = {}, std::shared_ptr<Metrics> metrics = nullptr);

}  // namespace relay

template <>
struct fmt::formatter<DropReason> : fmt::formatter<std::string_view> {
    auto format(DropReason r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(r), ctx);
    }
};

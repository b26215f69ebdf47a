#include "relay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "private_file.hpp"

Ticket::Ticket(std::span<const std::uint8_t, 16> from) { std::copy(from.begin(), from.end(), bytes.begin()); }

Ticket::~Ticket() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool Ticket::operator==(const Ticket& other) const {
    // Two word compares: every datagram's ticket is compared with the ones in its hash bucket.
    std::uint64_t mine[2];
    std::uint64_t theirs[2];
    std::memcpy(mine, bytes.data(), sizeof mine);
    std::memcpy(theirs, other.bytes.data(), sizeof theirs);
    return ((mine[0] ^ theirs[0]) | (mine[1] ^ theirs[1])) == 0;
}

std::size_t TicketHash::operator()(const Ticket& ticket) const noexcept {
    // Tickets are random bytes from the server, so folding them is as good as any hash.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, ticket.bytes.data(), sizeof low);
    std::memcpy(&high, ticket.bytes.data() + sizeof low, sizeof high);
    return static_cast<std::size_t>(low ^ (high * 0x9E3779B97F4A7C15ull));
}

std::string_view to_string(DropReason reason) {
    switch (reason) {
        case DropReason::Malformed: return "malformed";
        case DropReason::UnknownTicket: return "unknown ticket";
        case DropReason::RateLimited: return "rate limited";
        case DropReason::NotInSameGame: return "not in the same game";
        case DropReason::PeerNotReachable: return "peer not reachable yet";
    }
    return "unknown reason";
}

namespace {

std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

bool well_formed(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= kRelayMinDatagram && datagram.size() <= kRelayMaxDatagram &&
           std::equal(kRelayMagic.begin(), kRelayMagic.end(), datagram.begin());
}

std::vector<std::uint8_t> forwarded(std::uint32_t sender_bits, std::span<const std::uint8_t> datagram) {
    const auto payload = datagram.subspan(kRelayMinDatagram);
    std::vector<std::uint8_t> out(kForwardHeaderSize + payload.size());
    std::copy(kRelayMagic.begin(), kRelayMagic.end(), out.begin());
    out[4] = static_cast<std::uint8_t>(sender_bits >> 24);
    out[5] = static_cast<std::uint8_t>(sender_bits >> 16);
    out[6] = static_cast<std::uint8_t>(sender_bits >> 8);
    out[7] = static_cast<std::uint8_t>(sender_bits);
    out[8] = datagram[20];
    out[9] = datagram[21];
    std::copy(payload.begin(), payload.end(), out.begin() + kForwardHeaderSize);
    return out;
}

}  // namespace

Relay::Relay(std::shared_ptr<const GameDirectory> games, RateLimit limit, std::unique_ptr<Clock> clock)
    : games_(std::move(games)), limit_(limit), clock_(std::move(clock)) {}

void Relay::issue(const Ticket& ticket, UserId user) {
    std::lock_guard guard(mutex_);
    if (auto held = ticket_of_user_.find(user); held != ticket_of_user_.end()) {
        tickets_.erase(held->second->first);
        ticket_of_user_.erase(held);
    }
    // Should the same 16 bytes ever come up twice, the ticket changes hands whole.
    if (auto taken = tickets_.find(ticket); taken != tickets_.end()) {
        ticket_of_user_.erase(taken->second.user);
        tickets_.erase(taken);
    }
    auto entry = tickets_.emplace(ticket, Holder{clock_->now(), std::nullopt, user, 0}).first;
    ticket_of_user_.emplace(user, &*entry);
}

void Relay::revoke(const Ticket& ticket) {
    std::lock_guard guard(mutex_);
    auto found = tickets_.find(ticket);
    if (found == tickets_.end()) {
        return;
    }
    ticket_of_user_.erase(found->second.user);
    tickets_.erase(found);
}

bool Relay::within_rate(Holder& holder, Instant now) const {
    if (now - holder.window_start < limit_.window) {
        if (holder.datagrams < std::numeric_limits<std::uint32_t>::max()) {
            ++holder.datagrams;
        }
    } else {
        holder.window_start = now;
        holder.datagrams = 1;
    }
    return holder.datagrams <= limit_.maximum;
}

std::expected<Forwarding, DropReason> Relay::handle(const SocketAddress& source,
                                                    std::span<const std::uint8_t> datagram) {
    return handle(source, datagram, clock_->now());
}

std::expected<Forwarding, DropReason> Relay::handle(const SocketAddress& source, std::span<const std::uint8_t> datagram,
                                                    Instant now) {
    if (!well_formed(datagram)) {
        return std::unexpected(DropReason::Malformed);
    }
    const Ticket ticket(datagram.subspan<4, 16>());
    const std::uint32_t receiver_bits = read_be32(datagram.subspan(22, 4));

    UserId sender;
    SocketAddress destination;
    {
        std::lock_guard guard(mutex_);
        auto holder = tickets_.find(ticket);
        if (holder == tickets_.end()) {
            return std::unexpected(DropReason::UnknownTicket);
        }
        if (!within_rate(holder->second, now)) {
            return std::unexpected(DropReason::RateLimited);
        }
        holder->second.endpoint = source;
        sender = holder->second.user;

        // Membership is never copied into the relay: a player who leaves a game stops being
        // reachable with the next datagram.
        const std::optional<UserId> peer = games_->fellow_at(sender, receiver_bits);
        if (!peer) {
            return std::unexpected(DropReason::NotInSameGame);
        }
        auto peer_entry = ticket_of_user_.find(*peer);
        if (peer_entry == ticket_of_user_.end()) {
            return std::unexpected(DropReason::PeerNotReachable);
        }
        const Holder& peer_holder = peer_entry->second->second;
        if (!peer_holder.endpoint) {
            return std::unexpected(DropReason::PeerNotReachable);
        }
        destination = *peer_holder.endpoint;
    }
    const std::uint32_t sender_bits = virtual_address_bits(sender);
    return Forwarding{destination, forwarded(sender_bits, datagram), IpAddress::v4(sender_bits),
                      IpAddress::v4(receiver_bits)};
}

std::expected<RelayRecording, IoError> RelayRecording::create(std::filesystem::path directory,
                                                              std::uint64_t file_limit) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        const IoError io = IoError::from_errno(error.value());
        return std::unexpected(IoError{io.kind, file_error(directory, io)});
    }
    return RelayRecording(std::move(directory), file_limit);
}

std::expected<void, IoError> RelayRecording::write(const Forwarding& forwarding) {
    const std::string name =
        fmt::format("{:06}-{}-to-{}.bin", files_written_ + 1, forwarding.sender, forwarding.receiver);
    const std::filesystem::path path = directory_ / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(IoError::last());
    }
    std::span<const std::uint8_t> rest = forwarding.payload();
    while (!rest.empty()) {
        const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        rest = rest.subspan(static_cast<std::size_t>(wrote));
    }
    if (::close(fd.release()) != 0) {
        return std::unexpected(IoError::last());
    }
    ++files_written_;
    return {};
}

namespace relay {

bool DropTally::empty() const {
    return std::ranges::all_of(counts_, [](std::uint64_t count) { return count == 0; });
}

std::string DropTally::to_string() const {
    std::vector<std::pair<std::string_view, std::uint64_t>> entries;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) {
            entries.emplace_back(::to_string(static_cast<DropReason>(i)), counts_[i]);
        }
    }
    std::ranges::sort(entries);
    std::string text = "{";
    for (const auto& [reason, count] : entries) {
        if (text.size() > 1) {
            text += ", ";
        }
        text += fmt::format("\"{}\": {}", reason, count);
    }
    text += "}";
    return text;
}

Worker::Worker(std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log, Sender send)
    : relay_(std::move(relay)),
      recording_(std::move(recording)),
      log_(std::move(log)),
      send_(std::move(send)),
      last_report_(relay_->now()) {}

void Worker::on_datagram(const SocketAddress& source, std::span<const std::uint8_t> datagram) {
    const Instant now = relay_->now();
    auto outcome = relay_->handle(source, datagram, now);
    if (outcome) {
        send_(outcome->destination, outcome->datagram);
        record(*outcome);
    } else {
        tally_.add(outcome.error());
    }
    report_drops(now);
}

void Worker::record(const Forwarding& forwarding) {
    if (!recording_) {
        return;
    }
    if (recording_->full()) {
        log_("recording limit reached; recording stopped");
        recording_.reset();
        return;
    }
    if (auto written = recording_->write(forwarding); !written) {
        log_(fmt::format("recording failed, stopped: {}", written.error()));
        recording_.reset();
    }
}

void Worker::report_drops(Instant now) {
    if (tally_.empty()) {
        return;
    }
    if (now - last_report_ < kDropReportInterval) {
        return;
    }
    log_(fmt::format("dropped in the last minute: {}", tally_.to_string()));
    tally_.clear();
    last_report_ = now;
}

namespace {

void serve(const Socket& socket, Worker& worker, const Logger& log, const std::stop_token& stop) {
    std::array<std::uint8_t, kRelayReceiveBuffer> buffer{};
    while (!stop.stop_requested()) {
        auto received = receive_from(socket, buffer);
        if (stop.stop_requested()) {
            return;
        }
        if (!received) {
            if (received.error().kind != IoKind::Interrupted) {
                log(fmt::format("receive failed: {}", received.error()));
            }
            continue;
        }
        worker.on_datagram(received->second, std::span(buffer.data(), received->first));
    }
}

}  // namespace

std::thread spawn(Socket socket, std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log,
                  std::stop_token stop) {
    return std::thread([socket = std::move(socket), relay = std::move(relay), recording = std::move(recording),
                        log = std::move(log), stop = std::move(stop)]() mutable noexcept {
        ::pthread_setname_np(::pthread_self(), "relay");
        try {
            // A stop is only asked for by tests; shutting the socket down wakes the receive.
            std::stop_callback wake(stop, [fd = socket.fd()] { ::shutdown(fd, SHUT_RD); });
            Worker worker(std::move(relay), std::move(recording), log,
                          [&socket](const SocketAddress& to, std::span<const std::uint8_t> datagram) {
                              (void)send_to(socket, datagram, to);
                          });
            serve(socket, worker, log, stop);
        } catch (const std::exception& error) {
            try {
                log(fmt::format("stopped by an internal fault: {}", error.what()));
            } catch (...) {
            }
        } catch (...) {
            try {
                log("stopped by an internal fault");
            } catch (...) {
            }
        }
    });
}

}  // namespace relay

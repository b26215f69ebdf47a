/*
 * Forwards datagrams between ticket holders in the same game, and runs the socket loop that does
 * so in batches. A datagram goes from its receive buffer through Worker::take to Relay::route,
 * which checks form, ticket, rate, membership and reachability in that order; it is then rewritten
 * in place and sent from the same buffer. The relay's two maps, ticket to record and user to
 * ticket entry, change together under one mutex, and each record caches its player's fellows until
 * the game directory's version moves. The worker's tallies and recording have no lock: spawn
 * builds the worker inside the one thread that uses it.
 */
#include "relay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "metrics.hpp"
#include "private_file.hpp"

Ticket::Ticket(std::span<const std::uint8_t, 16> from) { std::copy(from.begin(), from.end(), bytes.begin()); }

// OPENSSL_cleanse is not optimised away, as a plain memset of an object about to go might be.
// Copies clear themselves too, including the map's keys.
Ticket::~Ticket() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool Ticket::operator==(const Ticket& other) const {
    // Two word compares: every datagram's ticket is compared with the ones in its hash bucket.
    std::uint64_t mine[2];
    std::uint64_t theirs[2];
    std::memcpy(mine, bytes.data(), sizeof mine);
    std::memcpy(theirs, other.bytes.data(), sizeof theirs);
    // Any differing bit survives the OR, so the result is 0 only for equal tickets.
    return ((mine[0] ^ theirs[0]) | (mine[1] ^ theirs[1])) == 0;
}

std::size_t TicketHash::operator()(const Ticket& ticket) const noexcept {
    // Tickets are random bytes from the server, so folding them is as good as any hash.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, ticket.bytes.data(), sizeof low);
    std::memcpy(&high, ticket.bytes.data() + sizeof low, sizeof high);
    // The odd multiplier keeps two equal halves from cancelling to 0 in the XOR. The value depends
    // on the machine's byte order and is fit only for tables in memory.
    return static_cast<std::size_t>(low ^ (high * 0x9E3779B97F4A7C15ull));
}

// These texts appear in the drop reports, which are also sorted by them. The return after the
// switch covers a value outside the enum.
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

// Needs at least four bytes. They are widened before the shift, since a byte of 128 or more
// shifted by 24 would overflow an int. The bytes 10, 0, 0, 5 give 0x0A000005.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The size is tested first: the comparison of the magic has no bound of its own for the datagram
// and would read past a shorter one. The fixed offsets used in route and forward_in_place rest on
// this check.
bool well_formed(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= kRelayMinDatagram && datagram.size() <= kRelayMaxDatagram &&
           std::equal(kRelayMagic.begin(), kRelayMagic.end(), datagram.begin());
}

void write_be32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// The new header is shorter than the received one and is laid so that both end at the same byte.
// The payload behind them therefore does not move.
constexpr std::size_t kForwardOffset = kRelayMinDatagram - kForwardHeaderSize;

}  // namespace

namespace relay {

// Needs a datagram that route has accepted, and destroys its header. The sender's address lands on
// bytes 22-25, where the receiver's stood, so the receiver must have been read before.
std::span<const std::uint8_t> forward_in_place(std::span<std::uint8_t> received, std::uint32_t sender_bits) {
    // Bytes 20-21 land on 26-27 and the header's magic on 18-21, so they are read first.
    const std::uint8_t passed_high = received[20];
    const std::uint8_t passed_low = received[21];
    std::uint8_t* header = received.data() + kForwardOffset;
    std::copy(kRelayMagic.begin(), kRelayMagic.end(), header);
    write_be32(header + 4, sender_bits);
    header[8] = passed_high;
    header[9] = passed_low;
    // The result points into the caller's buffer. It begins at byte 18, so bytes 4-17 of the
    // ticket stay behind and bytes 18-19 are already overwritten: the ticket does not reach the
    // peer.
    return received.subspan(kForwardOffset);
}

}  // namespace relay

Relay::Relay(std::shared_ptr<const GameDirectory> games, RateLimit limit, std::unique_ptr<Clock> clock)
    : games_(std::move(games)), limit_(limit), clock_(std::move(clock)) {}

Relay::~Relay() {
    // The records of players of one game point at each other; the lists go first so that every
    // record is freed with the map.
    for (auto& [ticket, holder] : tickets_) {
        holder->fellows.clear();
    }
}

// The caller holds mutex_. The iterator must be valid, and the user must have an entry in the
// index.
void Relay::erase(Tickets::iterator entry) {
    // Records of fellows may still point at this one: they see it revoked and look again. Its
    // own list goes now, so that records never keep each other alive once revoked.
    Holder& holder = *entry->second;
    holder.revoked = true;
    holder.fellows.clear();
    // The index holds a pointer to the map entry, so it goes before the entry does. The user is
    // read from the record here because the next line may free it.
    ticket_of_user_.erase(holder.user);
    tickets_.erase(entry);
}

// Keeps both maps one to one: a user has at most one ticket and a ticket one user. Whatever stood
// under either is erased in full before the new pair goes in.
void Relay::issue(const Ticket& ticket, UserId user) {
    std::lock_guard guard(mutex_);
    if (auto held = ticket_of_user_.find(user); held != ticket_of_user_.end()) {
        // The index stores a pointer to the map's entry, while erase needs an iterator, so the
        // entry is found again by its key.
        erase(tickets_.find(held->second->first));
    }
    // Should the same 16 bytes ever come up twice, the ticket changes hands whole.
    if (auto taken = tickets_.find(ticket); taken != tickets_.end()) {
        erase(taken);
    }
    auto holder = std::make_shared<Holder>();
    // The first rate window runs from the issue of the ticket, not from the first datagram.
    holder->window_start = clock_->now();
    holder->user = user;
    auto entry = tickets_.emplace(ticket, std::move(holder)).first;
    // Stores the address of the entry inside the ticket map, which relies on entries staying where
    // they are while others are added or erased.
    ticket_of_user_.emplace(user, &*entry);
}

// An unknown ticket is no error: issue may have replaced it already, and revoking twice changes
// nothing more.
void Relay::revoke(const Ticket& ticket) {
    std::lock_guard guard(mutex_);
    if (auto found = tickets_.find(ticket); found != tickets_.end()) {
        erase(found);
    }
}

// Counts this datagram and says whether it still fits. With a maximum of 3, the first three in a
// window pass and the fourth is refused. Refused ones count as well, but the next window starts
// afresh, so they do not prolong the refusal.
bool Relay::within_rate(Holder& holder, Instant now) const {
    if (now - holder.window_start < limit_.window) {
        // The count stops at its largest value. Wrapping round to 0 would let a flooding sender
        // through again within the same window.
        if (holder.datagrams < std::numeric_limits<std::uint32_t>::max()) {
            ++holder.datagrams;
        }
    } else {
        // A window starts with the first datagram after the old one has run out, which is why the
        // count begins at 1.
        holder.window_start = now;
        holder.datagrams = 1;
    }
    return holder.datagrams <= limit_.maximum;
}

std::shared_ptr<Relay::Holder> Relay::holder_of(UserId user) const {
    auto found = ticket_of_user_.find(user);
    // The index value points at a ticket entry, whose second part is the shared record. The caller
    // holds mutex_.
    return found == ticket_of_user_.end() ? nullptr : found->second->second;
}

void Relay::refresh_fellows(Holder& holder) {
    // List and version come from one call and so belong together. The call is made with mutex_
    // held, so a directory that called back into the relay from here would deadlock.
    GameDirectory::Fellows fellows = games_->fellows_of(holder.user);
    holder.fellows.clear();
    for (const UserId fellow : fellows.others) {
        // A fellow without a ticket is listed too, with a null record, so that route can tell an
        // unreachable peer from a stranger. The directory's order is kept.
        holder.fellows.push_back(Fellow{virtual_address_bits(fellow), fellow, holder_of(fellow)});
    }
    // Set last: if filling the list throws, the old version stays and the next datagram reads the
    // game again.
    holder.fellows_version = fellows.version;
}

Relay::Holder* Relay::reachable(Fellow& fellow) {
    // A fellow without a ticket at the last look, or whose ticket has gone since (revoked, or
    // replaced by a new persona pick), is looked up again: its current ticket, if any, counts.
    if (!fellow.holder || fellow.holder->revoked) {
        fellow.holder = holder_of(fellow.user);
    }
    // A ticket alone is not enough. The endpoint is known only once the fellow has sent a
    // well-formed datagram within its own rate.
    if (!fellow.holder || !fellow.holder->endpoint) {
        return nullptr;
    }
    // A bare pointer into a shared record, to be used only while mutex_ is held.
    return fellow.holder.get();
}

std::expected<Forwarding, DropReason> Relay::handle(const SocketAddress& source,
                                                    std::span<const std::uint8_t> datagram) {
    return handle(source, datagram, clock_->now());
}

std::expected<Forwarding, DropReason> Relay::handle(const SocketAddress& source, std::span<const std::uint8_t> datagram,
                                                    Instant now) {
    auto routed = route(source, datagram, now);
    if (!routed) {
        return std::unexpected(routed.error());
    }
    // The rewrite destroys its input, so it works on a copy and the caller's datagram stays as it
    // was.
    std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
    const auto out = relay::forward_in_place(bytes, routed->sender_bits);
    return Forwarding{routed->destination, {out.begin(), out.end()}, IpAddress::v4(routed->sender_bits),
                      IpAddress::v4(routed->receiver_bits)};
}

std::expected<RelayRoute, DropReason> Relay::route(const SocketAddress& source,
                                                   std::span<const std::uint8_t> datagram, Instant now) {
    // Nothing is read from the datagram before this. A malformed one costs no lock and is not
    // counted against any ticket.
    if (!well_formed(datagram)) {
        return std::unexpected(DropReason::Malformed);
    }
    const Ticket ticket(datagram.subspan<4, 16>());
    const std::uint32_t receiver_bits = read_be32(datagram.subspan(22, 4));

    // The header has been read by now, so the lock covers only the shared records.
    std::lock_guard guard(mutex_);
    auto found = tickets_.find(ticket);
    if (found == tickets_.end()) {
        return std::unexpected(DropReason::UnknownTicket);
    }
    Holder& holder = *found->second;
    // Comes before the endpoint is stored and the game is looked at, so a datagram over the limit
    // can neither move the player's address nor cost a directory read.
    if (!within_rate(holder, now)) {
        return std::unexpected(DropReason::RateLimited);
    }
    // The latest source wins, so a player whose address or port changes is followed. This happens
    // even when the datagram is dropped further on, so two players can become reachable by sending
    // to each other while neither can be reached yet.
    holder.endpoint = source;

    // The record follows the directory: any change to the membership of the player's game
    // changes the version, and the next datagram reads the game again before it goes anywhere.
    if (holder.fellows_version != games_->membership_version(holder.user)) {
        refresh_fellows(holder);
    }
    // The first fellow in join order with that virtual address, as the directory would find.
    auto peer = std::ranges::find(holder.fellows, receiver_bits, &Fellow::address_bits);
    if (peer == holder.fellows.end()) {
        return std::unexpected(DropReason::NotInSameGame);
    }
    const Holder* destination = reachable(*peer);
    if (destination == nullptr) {
        return std::unexpected(DropReason::PeerNotReachable);
    }
    // The endpoint is copied into the route, which stays usable after the lock is released and the
    // record changed or freed.
    return RelayRoute{*destination->endpoint, virtual_address_bits(holder.user), receiver_bits};
}

std::expected<RelayRecording, IoError> RelayRecording::create(std::filesystem::path directory,
                                                              std::uint64_t file_limit) {
    std::error_code error;
    // A directory that already exists is not an error.
    std::filesystem::create_directories(directory, error);
    if (error) {
        const IoError io = IoError::from_errno(error.value());
        return std::unexpected(IoError{io.kind, file_error(directory, io)});
    }
    return RelayRecording(std::move(directory), file_limit);
}

std::expected<void, IoError> RelayRecording::write(const Forwarding& forwarding) {
    return write(forwarding.sender, forwarding.receiver, forwarding.payload());
}

std::expected<void, IoError> RelayRecording::write(const IpAddress& sender, const IpAddress& receiver,
                                                   std::span<const std::uint8_t> payload) {
    // The number is used up even if the open below fails, so after a name that is already taken
    // the next recording tries a different one. The first file's name starts with 000001.
    const std::string name = fmt::format("{:06}-{}-to-{}.bin", ++names_taken_, sender, receiver);
    const std::filesystem::path path = directory_ / name;
    // O_EXCL makes the open fail when anything stands at that name, so an existing file is not
    // overwritten. The new file is readable and writable by its owner only.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const IoError io = IoError::last();
        return std::unexpected(IoError{io.kind, file_error(path, io)});
    }
    std::span<const std::uint8_t> rest = payload;
    while (!rest.empty()) {
        // One call may take only part of the payload. The loop goes on with the rest and repeats a
        // call that a signal interrupted. An empty payload skips the loop and leaves an empty
        // file.
        const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        rest = rest.subspan(static_cast<std::size_t>(wrote));
    }
    // Closed by hand, because a late write error can show up here and a destructor could not
    // report it. release() keeps the descriptor from being closed a second time.
    if (::close(fd.release()) != 0) {
        return std::unexpected(IoError::last());
    }
    // Counts complete files only, unlike names_taken_, which counts attempts.
    ++files_written_;
    return {};
}

namespace relay {

bool Tally::empty() const { return forwarded == 0 && dropped_total() == 0; }

std::uint64_t Tally::dropped_total() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : dropped) {
        total += count;
    }
    return total;
}

bool DropTally::empty() const {
    return std::ranges::all_of(counts_, [](std::uint64_t count) { return count == 0; });
}

// Leaves out reasons with no drops and sorts by text, so equal counts print alike: {"malformed":
// 3, "rate limited": 1}.
std::string DropTally::to_string() const {
    std::vector<std::pair<std::string_view, std::uint64_t>> entries;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) {
            // The index doubles as the enum value, so the counters must stand in the order of
            // DropReason. The leading :: is needed because the member of the same name hides the
            // free function.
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

// The start time is read through relay_, as the parameter has been moved from by then; this needs
// relay_ to be declared before last_report_. Reports are timed from here.
Worker::Worker(std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log, Sender send)
    : relay_(std::move(relay)),
      recording_(std::move(recording)),
      log_(std::move(log)),
      send_(std::move(send)),
      last_report_(relay_->now()) {}

void Worker::on_datagram(const SocketAddress& source, std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> buffer(datagram.begin(), datagram.end());
    // The result points into the local buffer and so has to be sent before this returns. With an
    // empty sender the datagram is counted and recorded but goes nowhere.
    if (auto out = take(source, buffer, relay_->now()); out && send_) {
        send_(out->to, out->datagram);
    }
}

// Overwrites the header of a datagram it forwards. The span in the result points into that buffer,
// which must stay untouched until it has been sent.
std::optional<Outgoing> Worker::take(const SocketAddress& source, std::span<std::uint8_t> datagram, Instant now) {
    std::optional<Outgoing> out;
    if (auto routed = relay_->route(source, datagram, now)) {
        out = Outgoing{routed->destination, forward_in_place(datagram, routed->sender_bits)};
        // Only the payload is recorded, without the forward header.
        record(*routed, out->datagram.subspan(kForwardHeaderSize));
        ++batch_.forwarded;
        // Counts the bytes going out, not those received: a datagram of 100 bytes leaves as 82,
        // the first 18 being cut. Dropped bytes are counted at their received size.
        batch_.forwarded_bytes += out->datagram.size();
    } else {
        // Drops are counted twice because the two tallies are emptied at different times: this one
        // with each log report, batch_ when serve collects it for the metrics.
        tally_.add(routed.error());
        const auto reason = static_cast<std::size_t>(routed.error());
        ++batch_.dropped[reason];
        batch_.dropped_bytes[reason] += datagram.size();
    }
    // There is no timer. Every datagram, forwarded or dropped, gives a waiting report its chance
    // to go out.
    report_drops(now);
    return out;
}

// Errors end here and are only logged: a recording that fails must not hold up the forwarding.
void Worker::record(const RelayRoute& route, std::span<const std::uint8_t> payload) {
    if (!recording_) {
        return;
    }
    if (recording_->full()) {
        log_("recording limit reached; recording stopped");
        // From now on the first test returns at once, so the limit is logged a single time.
        recording_.reset();
        return;
    }
    if (auto written = recording_->write(IpAddress::v4(route.sender_bits), IpAddress::v4(route.receiver_bits), payload);
        !written) {
        // Something stands at that name: only this recording is lost.
        if (written.error().kind == IoKind::AlreadyExists) {
            log_(fmt::format("recording skipped: {}", written.error()));
            return;
        }
        log_(fmt::format("recording failed, stopped: {}", written.error()));
        recording_.reset();
    }
}

void Worker::report_drops(Instant now) {
    if (tally_.empty()) {
        return;
    }
    // last_report_ moves only when a report is written. After a long stretch without drops the
    // next one is therefore reported at once, and those that follow are gathered until the
    // interval has passed again.
    if (now - last_report_ < kDropReportInterval) {
        return;
    }
    log_(fmt::format("dropped in the last minute: {}", tally_.to_string()));
    tally_.clear();
    last_report_ = now;
}

namespace {

// Datagrams taken per receive call, and sent per send call.
constexpr std::size_t kBatch = 64;

// The buffers of one batch: what came in, and the forwardings that go out (pointing into the
// receive buffers).
struct Batch {
    std::array<std::array<std::uint8_t, kRelayReceiveBuffer>, kBatch> buffers{};
    std::array<sockaddr_storage, kBatch> sources{};
    std::array<iovec, kBatch> in_vectors{};
    std::array<mmsghdr, kBatch> in{};
    std::array<sockaddr_storage, kBatch> destinations{};
    std::array<iovec, kBatch> out_vectors{};
    std::array<mmsghdr, kBatch> out{};

    // Sets the pointers that stay the same for the batch's whole life. They point into the object
    // itself, so a Batch must not be copied or moved once built.
    Batch() {
        for (std::size_t i = 0; i < kBatch; ++i) {
            in_vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
            out[i].msg_hdr.msg_name = &destinations[i];
            out[i].msg_hdr.msg_iov = &out_vectors[i];
            out[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Needed before each receive: the kernel writes its results over the name length, the flags
    // and the message length, and a shortened name length would cut off the next source address.
    void prepare_receive() {
        for (std::size_t i = 0; i < kBatch; ++i) {
            in[i].msg_hdr = msghdr{};
            in[i].msg_hdr.msg_name = &sources[i];
            in[i].msg_hdr.msg_namelen = sizeof sources[i];
            in[i].msg_hdr.msg_iov = &in_vectors[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_len = 0;
        }
    }

    // Slots count forwardings, not received datagrams: if the second of three is dropped, the
    // other two take slots 0 and 1, and the send call gets an array without gaps.
    void queue(std::size_t slot, const Outgoing& forwarding) {
        socklen_t length = 0;
        destinations[slot] = forwarding.to.to_sockaddr(length);
        out[slot].msg_hdr.msg_namelen = length;
        // An iovec has no const form; sending only reads the bytes. They still lie in the receive
        // buffer, which must not be filled again before send_batch is done.
        out_vectors[slot] = iovec{const_cast<std::uint8_t*>(forwarding.datagram.data()), forwarding.datagram.size()};
        out[slot].msg_len = 0;
    }
};

// Waits for at least one datagram and takes what else has arrived, up to a batch. The number
// taken; 0 after an error (logged unless it was an interruption) or a stop.
std::size_t receive_batch(const Socket& socket, Batch& batch, const Logger& log) {
    batch.prepare_receive();
    // MSG_WAITFORONE blocks for the first datagram only. The others are taken if they are already
    // there, so a lone datagram is not held back to fill a batch.
    const int got = ::recvmmsg(socket.fd(), batch.in.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
        if (errno != EINTR) {
            log(fmt::format("receive failed: {}", IoError::last()));
        }
        return 0;
    }
    return static_cast<std::size_t>(got);
}

// Send errors are ignored: a failed datagram is passed over and the rest still go.
void send_batch(const Socket& socket, Batch& batch, std::size_t count) {
    std::size_t next = 0;
    while (next < count) {
        const int sent = ::sendmmsg(socket.fd(), batch.out.data() + next, static_cast<unsigned>(count - next), 0);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // sendmmsg stops at the first failure and reports it only if nothing went before. Of five
        // with a bad third, the first call returns 2, the second fails and is stepped over by 1,
        // and the third sends the last two. Each round moves on, so the loop ends.
        next += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
}

void serve(const Socket& socket, Worker& worker, const Logger& log, const std::stop_token& stop, Metrics* metrics) {
    // One batch serves the whole run, on the heap rather than on the thread's stack, as it holds
    // 64 receive buffers.
    auto batch = std::make_unique<Batch>();
    while (!stop.stop_requested()) {
        const std::size_t received = receive_batch(socket, *batch, log);
        // Asked again because a stop wakes the receive by shutting the socket down; what that call
        // returned is not handled.
        if (stop.stop_requested()) {
            return;
        }
        // One reading of the clock for the batch: its datagrams have all arrived by now.
        const Instant now = worker.now();
        std::size_t outgoing = 0;
        for (std::size_t i = 0; i < received; ++i) {
            const auto source = SocketAddress::from_sockaddr(batch->sources[i]);
            const std::span<std::uint8_t> datagram(batch->buffers[i].data(), batch->in[i].msg_len);
            if (auto forwarding = worker.take(source, datagram, now)) {
                batch->queue(outgoing++, *forwarding);
            }
        }
        // Goes before the next receive, which would overwrite the bytes the queued forwardings
        // point at.
        send_batch(socket, *batch, outgoing);
        if (metrics != nullptr) {
            // Also runs after a receive that took nothing, so the metrics have to accept a tally
            // with no traffic in it.
            metrics->relay_batch(worker.take_tally());
        }
    }
}

}  // namespace

std::thread spawn(Socket socket, std::shared_ptr<Relay> relay, std::optional<RelayRecording> recording, Logger log,
                  std::stop_token stop, std::shared_ptr<Metrics> metrics) {
    // The thread owns the socket and the rest through its captures; `mutable` lets it move them on
    // into the worker. As the body is noexcept, an exception that got out would end the whole
    // program, hence the catch-alls.
    return std::thread([socket = std::move(socket), relay = std::move(relay), recording = std::move(recording),
                        log = std::move(log), stop = std::move(stop), metrics = std::move(metrics)]() mutable noexcept {
        ::pthread_setname_np(::pthread_self(), "relay");
        // The stop callback lives inside this block and the socket outside it, so the callback is
        // gone before the descriptor is closed. If the stop was asked for earlier, the callback
        // runs at once and serve returns without receiving.
        try {
            // A stop is only asked for by tests; shutting the socket down wakes the receive.
            std::stop_callback wake(stop, [fd = socket.fd()] { ::shutdown(fd, SHUT_RD); });
            // The log is copied, not moved, because serve and the handlers below still need it.
            // The sender is empty since serve sends whole batches itself and does not call
            // on_datagram.
            Worker worker(std::move(relay), std::move(recording), log, Sender{});
            serve(socket, worker, log, stop, metrics.get());
        } catch (const std::exception& error) {
            // Logging can throw as well, and nothing may leave this body, so a failure to log is
            // swallowed.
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

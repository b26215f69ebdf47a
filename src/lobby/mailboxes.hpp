#pragma once
// A queue of packets per player who has picked a persona, into which other connections post
// (buddy and game pushes) and from which the player's own connection takes between requests.
//
// Posting never waits on the receiving connection: the queue itself is unbounded and only the
// count of packets pending, checked and raised under the map's mutex, limits it to 64, so a
// stalled client loses pushes instead of holding up the poster. Each mailbox has a wake
// descriptor that a post makes readable, so the receiving connection needs no polling.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lobby/framing.hpp"
#include "unique_fd.hpp"
#include "user_id.hpp"

// Packets a mailbox may hold that were posted and not yet taken.
inline constexpr std::size_t kMailboxCapacity = 64;

namespace mailbox_detail {

// The queue shared by the sending end (in the map) and the receiving end (the Mailbox).
struct Channel {
    Channel();

    // Readable while packets are queued, so the receiving connection can sleep until one is
    // posted. Absent (-1) when the system had no descriptor to spare.
    const UniqueFd wake;
    std::mutex mutex;
    std::vector<Packet> packets;
    bool receiver_gone = false;  // guarded by mutex
    // Whether `wake` is readable; set by the post that queues into an empty queue, cleared by
    // the take that empties it, both under mutex, so it is set only while packets are queued.
    bool wake_signalled = false;
    // Posted and not yet taken. Raised by a post under the map's mutex before the packet is
    // queued, lowered by `take` without that mutex.
    std::atomic<std::size_t> pending{0};
};

}  // namespace mailbox_detail

// The receiving end, held by the player's lobby session. Dropping it makes later posts fail.
class Mailbox {
public:
    Mailbox(Mailbox&& other) noexcept;
    Mailbox& operator=(Mailbox&& other) noexcept;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox();

    // Every packet queued at this moment, in the order of posting; never waits. Costs one
    // atomic load when nothing is pending.
    std::vector<Packet> take();

    UserId user() const { return user_; }
    std::uint64_t serial() const { return serial_; }
    std::size_t pending() const { return channel_ ? channel_->pending.load() : 0; }
    // A descriptor that is readable while packets wait to be taken (`take` makes it unreadable
    // again), or -1 when there is none; owned by the mailbox.
    int wake_fd() const { return channel_ ? channel_->wake.get() : -1; }

private:
    friend class Mailboxes;
    Mailbox(std::shared_ptr<mailbox_detail::Channel> channel, std::uint64_t serial, UserId user)
        : channel_(std::move(channel)), serial_(serial), user_(user) {}
    void hang_up();

    std::shared_ptr<mailbox_detail::Channel> channel_;
    std::uint64_t serial_ = 0;
    UserId user_;
};

class Mailboxes {
public:
    Mailboxes() = default;
    Mailboxes(const Mailboxes&) = delete;
    Mailboxes& operator=(const Mailboxes&) = delete;

    // A new, empty mailbox for the user with a serial number no other mailbox of this run has.
    // It replaces the user's earlier one, which receives nothing more but keeps what it holds.
    Mailbox open(UserId user);

    // Queues the packet for the user; false (the packet dropped) when the user has no mailbox,
    // 64 packets are pending, or the mailbox was dropped.
    bool post(UserId user, Packet packet);

    // Whether the user's slot still feeds this mailbox, that is no newer connection of the user
    // has opened one since.
    bool is_current(const Mailbox& mailbox);

    // Whether a newer connection of the user holds the user's slot right now. Unlike
    // !is_current, false once that newer mailbox has been closed again.
    bool superseded(const Mailbox& mailbox);

    // Removes the user's slot when it still feeds this mailbox; a newer mailbox of the same user
    // stays open.
    void close(const Mailbox& mailbox);

    // The users with an open mailbox: the players online.
    std::size_t users() const;

private:
    struct Slot {
        std::shared_ptr<mailbox_detail::Channel> channel;
        std::uint64_t serial = 0;
    };

    std::atomic<std::uint64_t> serials_{0};
    mutable std::mutex mutex_;
    std::unordered_map<UserId, Slot> slots_;
};

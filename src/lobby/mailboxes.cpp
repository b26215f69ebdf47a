#include "lobby/mailboxes.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

mailbox_detail::Channel::Channel() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// A moved-from mailbox keeps no serial number, so closing it cannot remove the slot that the
// mailbox it was moved into is fed by.
Mailbox::Mailbox(Mailbox&& other) noexcept
    : channel_(std::move(other.channel_)), serial_(std::exchange(other.serial_, 0)), user_(other.user_) {}

Mailbox& Mailbox::operator=(Mailbox&& other) noexcept {
    if (this != &other) {
        // The channel held so far must be marked before it is let go, or its slot would go on
        // accepting packets that nobody can take.
        hang_up();
        channel_ = std::move(other.channel_);
        serial_ = std::exchange(other.serial_, 0);
        user_ = other.user_;
    }
    return *this;
}

Mailbox::~Mailbox() { hang_up(); }

void Mailbox::hang_up() {
    if (!channel_) {
        return;
    }
    std::lock_guard guard(channel_->mutex);
    // The slot stays in the map until close or the next open for the user; until then post finds
    // it and refuses.
    channel_->receiver_gone = true;
}

std::vector<Packet> Mailbox::take() {
    if (!channel_ || channel_->pending.load() == 0) {
        return {};
    }
    std::vector<Packet> queued;
    {
        std::lock_guard guard(channel_->mutex);
        queued.swap(channel_->packets);
        if (channel_->wake_signalled) {
            std::uint64_t count = 0;
            // Non-blocking, and readable because the flag is set: the only outcome is the drain.
            [[maybe_unused]] const ssize_t drained = ::read(channel_->wake.get(), &count, sizeof count);
            channel_->wake_signalled = false;
        }
    }
    // Lowered only after the swap, so the count is never below what is queued. A post in between
    // may still see 64 and be refused although the queue is already empty.
    channel_->pending.fetch_sub(queued.size());
    return queued;
}

Mailbox Mailboxes::open(UserId user) {
    auto channel = std::make_shared<mailbox_detail::Channel>();
    // Serials start at 1, which leaves 0 for moved-from mailboxes: it matches no slot.
    const std::uint64_t serial = serials_.fetch_add(1) + 1;
    {
        std::lock_guard guard(mutex_);
        slots_.insert_or_assign(user, Slot{channel, serial});
    }
    return Mailbox(std::move(channel), serial, user);
}

bool Mailboxes::post(UserId user, Packet packet) {
    std::lock_guard guard(mutex_);
    auto found = slots_.find(user);
    if (found == slots_.end()) {
        return false;
    }
    mailbox_detail::Channel& channel = *found->second.channel;
    if (channel.pending.load() >= kMailboxCapacity) {
        return false;
    }
    // Raised before the packet is queued; otherwise a take could subtract it first and wrap the
    // count below zero.
    channel.pending.fetch_add(1);
    std::lock_guard queue_guard(channel.mutex);
    if (channel.receiver_gone) {
        channel.pending.fetch_sub(1);
        return false;
    }
    channel.packets.push_back(std::move(packet));
    // One signal covers the whole batch: later posts skip the write until take has drained the
    // descriptor.
    if (!channel.wake_signalled && channel.wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t signalled = ::write(channel.wake.get(), &one, sizeof one);
        channel.wake_signalled = true;
    }
    return true;
}

bool Mailboxes::is_current(const Mailbox& mailbox) {
    std::lock_guard guard(mutex_);
    auto found = slots_.find(mailbox.user());
    return found != slots_.end() && found->second.serial == mailbox.serial();
}

bool Mailboxes::superseded(const Mailbox& mailbox) {
    std::lock_guard guard(mutex_);
    auto found = slots_.find(mailbox.user());
    return found != slots_.end() && found->second.serial != mailbox.serial();
}

void Mailboxes::close(const Mailbox& mailbox) {
    std::lock_guard guard(mutex_);
    auto found = slots_.find(mailbox.user());
    if (found != slots_.end() && found->second.serial == mailbox.serial()) {
        slots_.erase(found);
    }
}

std::size_t Mailboxes::users() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

/*
 * Records each sign-up place as an instant in two queues, one for everyone and one for its
 * address, and hands it out as a slot that gives it back unless kept. Reserving drops aged-out
 * entries, checks both limits, then adds the same instant to both queues. The slot carries that
 * instant and address, which is how a release finds the entries again.
 */
#include "signups.hpp"

#include <algorithm>

namespace {

// How long ago the instant was; never negative.
Duration age(Instant now, Instant at) { return now > at ? now - at : Duration::zero(); }

void drop_expired(std::deque<Instant>& queue, Instant now, Duration window) {
    // An entry exactly one window old is already out. Stopping at the first younger one relies on
    // the oldest being in front.
    while (!queue.empty() && age(now, queue.front()) >= window) {
        queue.pop_front();
    }
}

// Removes the latest entry equal to the instant: the reservation made last at that instant.
void remove_last_equal(std::deque<Instant>& queue, Instant at) {
    auto found = std::find(queue.rbegin(), queue.rend(), at);
    if (found != queue.rend()) {
        // base() points one past the reverse iterator's element, hence the extra step: for 5, 5, 7
        // and instant 5 this erases index 1.
        queue.erase(std::next(found).base());
    }
}

}  // namespace

SignupSlot::SignupSlot(SignupSlot&& other) noexcept
    : limit_(std::move(other.limit_)),
      at_(other.at_),
      address_(other.address_),
      kept_(other.kept_) {}

SignupSlot& SignupSlot::operator=(SignupSlot&& other) noexcept {
    if (this != &other) {
        // Must come before the instant and address of the place held so far are overwritten.
        release();
        limit_ = std::move(other.limit_);
        at_ = other.at_;
        address_ = other.address_;
        kept_ = other.kept_;
    }
    return *this;
}

SignupSlot::~SignupSlot() { release(); }

void SignupSlot::release() {
    if (limit_ && !kept_) {
        limit_->release(at_, address_);
    }
    // Comes last because it may destroy the limit; a repeated release then does nothing.
    limit_.reset();
}

std::shared_ptr<SignupLimit> SignupLimit::create(std::size_t per_address, std::size_t total,
                                                 Duration window, std::unique_ptr<Clock> clock) {
    return std::shared_ptr<SignupLimit>(
        new SignupLimit(per_address, total, window, std::move(clock)));
}

SignupLimit::SignupLimit(std::size_t per_address, std::size_t total, Duration window,
                         std::unique_ptr<Clock> clock)
    : per_address_(per_address), total_(total), window_(window), clock_(std::move(clock)) {}

void SignupLimit::prune(Instant now) {
    drop_expired(counts_.total, now, window_);
    // Visits every address, so one that never signs up again does not stay in the map.
    for (auto it = counts_.by_address.begin(); it != counts_.by_address.end();) {
        drop_expired(it->second, now, window_);
        it = it->second.empty() ? counts_.by_address.erase(it) : std::next(it);
    }
}

std::optional<SignupSlot> SignupLimit::reserve(const IpAddress& address) {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    prune(now);
    auto found = counts_.by_address.find(address);
    // Looked up with find, since operator[] would leave an empty queue behind on a refusal.
    const std::size_t from_address = found == counts_.by_address.end() ? 0 : found->second.size();
    if (counts_.total.size() >= total_ || from_address >= per_address_) {
        return std::nullopt;
    }
    counts_.total.push_back(now);
    counts_.by_address[address].push_back(now);
    return SignupSlot(shared_from_this(), now, address);
}

void SignupLimit::release(Instant at, const IpAddress& address) {
    std::lock_guard lock(mutex_);
    // Finds nothing when a prune has already dropped the instant.
    remove_last_equal(counts_.total, at);
    // An address left empty stays until the next reserve prunes it.
    if (auto found = counts_.by_address.find(address); found != counts_.by_address.end()) {
        remove_last_equal(found->second, at);
    }
}

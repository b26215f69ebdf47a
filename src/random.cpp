/*
 * Fills buffers with random bytes, from the operating system in production and from a script
 * shared between copies in tests. In the fake, a pending failure comes before queued bytes, and
 * generated bytes come last.
 */
#include "random.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.hpp"

std::expected<void, IoError> OsEntropy::fill(std::span<std::uint8_t> buffer) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec in another thread.
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(IoError::last());
    }
    // A read may return fewer bytes than asked for, so the loop continues from where the last one
    // stopped.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last());
        }
        // Without this check, an end of file would make the loop spin forever.
        if (got == 0) {
            return std::unexpected(IoError{IoKind::UnexpectedEof, "failed to fill whole buffer"});
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, IoError> FakeEntropy::fill(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(state_->mutex);
    // A failure leaves the buffer and the queue untouched, so the next fill still gets the queued
    // bytes.
    if (!state_->failures.empty()) {
        IoError error = state_->failures.front();
        state_->failures.erase(state_->failures.begin());
        return std::unexpected(error);
    }
    for (auto& byte : buffer) {
        // Decided for each byte, so one fill can start with queued bytes and finish with generated
        // ones.
        if (!state_->queued.empty()) {
            byte = state_->queued.front();
            state_->queued.pop_front();
            continue;
        }
        // A cheap mix of a counter, so that consecutive draws differ in every byte position.
        std::uint64_t x = ++state_->counter * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return {};
}

void FakeEntropy::queue(std::span<const std::uint8_t> bytes) const {
    std::lock_guard lock(state_->mutex);
    state_->queued.insert(state_->queued.end(), bytes.begin(), bytes.end());
}

void FakeEntropy::fail_next(IoError error) const {
    std::lock_guard lock(state_->mutex);
    state_->failures.push_back(std::move(error));
}

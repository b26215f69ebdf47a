#pragma once
// Random bytes as a parameter: OsEntropy reads /dev/urandom, FakeEntropy is for tests.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "io_error.hpp"

class Entropy {
public:
    virtual ~Entropy() = default;
    // Overwrites the whole buffer with random bytes.
    virtual std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) = 0;
};

class OsEntropy final : public Entropy {
public:
    // Opens /dev/urandom on every call, reads until the buffer is full, closes it again.
    std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) override;
};

// Deterministic bytes for tests: queued bytes first, then a counter that never repeats a buffer.
// Copies share their state; `fail_next` makes the next fill fail with the given error.
class FakeEntropy final : public Entropy {
public:
    FakeEntropy() : state_(std::make_shared<State>()) {}
    std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) override;
    void queue(std::span<const std::uint8_t> bytes) const;
    void fail_next(IoError error) const;
    std::unique_ptr<Entropy> boxed() const { return std::make_unique<FakeEntropy>(*this); }

private:
    struct State {
        std::mutex mutex;
        std::deque<std::uint8_t> queued;
        std::vector<IoError> failures;
        std::uint64_t counter = 0;
    };
    std::shared_ptr<State> state_;
};

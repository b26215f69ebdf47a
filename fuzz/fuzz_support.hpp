#pragma once
// Shared pieces of the fuzz targets: a reader that takes structured values from the fuzzer's
// bytes, a check that turns a broken invariant into a crash the fuzzer reports, and a private
// scratch file for targets that open a store on the input.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "lobby/framing.hpp"

namespace fuzz {

// A broken invariant is a finding like any sanitizer report: say which, then abort.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

// Takes values off the front of the input; once it runs dry every value reads as zero or empty,
// so each target stays total over all inputs.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::size_t size() const { return rest_.size(); }

    std::uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }

    std::uint16_t u16() {
        const std::uint8_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }

    // Up to `count` bytes (fewer at the end).
    std::span<const std::uint8_t> bytes(std::size_t count) {
        const std::size_t taken = count < rest_.size() ? count : rest_.size();
        auto front = rest_.first(taken);
        rest_ = rest_.subspan(taken);
        return front;
    }

    // A length byte, then that many bytes.
    std::span<const std::uint8_t> sized() { return bytes(byte()); }

    std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

private:
    std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One scratch directory per fuzzing process, removed at exit. Store loaders open files by path,
// so each input is written to `file(name)` first.
class Scratch {
public:
    Scratch() {
        // Memory-backed where there is one: the stores sync every file they write.
        std::error_code ignored;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "valdrome-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot create a scratch directory");
        }
        dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Replaces the file `name` in the directory with the bytes and returns its path.
    std::filesystem::path file(std::string_view name, std::span<const std::uint8_t> bytes) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            fail("cannot write the scratch file");
        }
        return path;
    }

    // Removes every file that the previous input left behind (a store may write beside its file).
    void clear() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

private:
    std::filesystem::path dir_;
};

// The time a store is opened at, from one input byte: the start of time (0), the end of time
// (255), or a day-like step after a recent moment.
inline std::uint64_t time_of(std::uint8_t when, std::uint64_t step) {
    if (when == 0) {
        return 0;
    }
    if (when == 255) {
        return UINT64_MAX;
    }
    return std::uint64_t{1'800'000'000} + when * step;
}

// A request with the given tag: a code from the input on every other input (so the parsers'
// code check is reached both ways), and the rest of the input as its body.
inline Packet request_packet(Reader& input, Tag tag) {
    Packet packet;
    packet.tag = tag;
    if ((input.byte() & 1) != 0) {
        const auto code = input.bytes(4);
        std::copy(code.begin(), code.end(), packet.code.bytes.begin());
    }
    const auto body = input.rest();
    packet.body.assign(body.begin(), body.end());
    return packet;
}

}  // namespace fuzz

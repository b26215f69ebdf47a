/*
 * Hashes passwords with Argon2id and checks them against stored PHC strings. argon2id_hash and
 * argon2id_matches both fill a libargon2 context through context() and run it inside the one
 * shared password_work_gate. The context's callbacks take the large work memory from a
 * mutex-guarded cache of idle blocks and return it there. A stored string carries its own version,
 * cost and salt, so a check repeats the computation with those values and compares the results.
 */
#include "password_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "phc_string.hpp"

namespace {

// A warm block for every slot of the password gate, so that steady logins never fault in fresh
// memory; blocks of other sizes (hashes of other costs) are mapped and given back.
constexpr std::size_t kCachedBlocks = kMostPasswordWork;

// Holds idle blocks only: a block leaves the list while a hash uses it. The size is kept beside
// the address because both the lookup and munmap need it. The mutex guards the list.
struct BlockCache {
    std::mutex mutex;
    std::vector<std::pair<std::uint8_t*, std::size_t>> blocks;
};

BlockCache& cache() {
    static BlockCache* instance = new BlockCache;  // never destroyed: hashes may run at exit
    return *instance;
}

// Called by libargon2, so it reports through its status codes. Only a block of exactly the wanted
// size is reused, and it is removed under the lock, so no two hashes can get the same one.
int allocate_block(std::uint8_t** memory, std::size_t bytes) {
    {
        BlockCache& c = cache();
        std::lock_guard lock(c.mutex);
        for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it) {
            if (it->second == bytes) {
                *memory = it->first;
                c.blocks.erase(it);
                return ARGON2_OK;
            }
        }
    }
    // Mapped after the lock is released, so a slow mapping does not hold up other hashes.
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    *memory = static_cast<std::uint8_t*>(mapped);
    return ARGON2_OK;
}

void free_block(std::uint8_t* memory, std::size_t bytes) {
    // The block held password-derived state; libargon2 wipes it before handing it back
    // (FLAG_clear_internal_memory, on by default).
    BlockCache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        // With the list full, control falls through to munmap, again outside the lock.
        if (c.blocks.size() < kCachedBlocks) {
            c.blocks.emplace_back(memory, bytes);
            return;
        }
    }
    ::munmap(memory, bytes);
}

// The context borrows the password, salt and output by pointer, so all three must outlive the
// argon2_ctx call.
argon2_context context(std::string_view password, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out,
                       const Argon2Cost& cost) {
    // Value-initialised, so the fields not set below, such as the secret and associated data, are
    // null and zero.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // libargon2 only reads the password; it wipes it only when asked to, which we don't.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = cost.passes;
    ctx.m_cost = cost.memory_kib;
    ctx.lanes = cost.lanes;
    // The lanes are computed one after another on the calling thread. The lane count affects the
    // hash; the thread count does not.
    ctx.threads = 1;
    // The default for new hashes; argon2id_matches replaces it with the stored version.
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = allocate_block;
    ctx.free_cbk = free_block;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    return ctx;
}

// A character's position is its 6-bit value: A is 0, a is 26, 0 is 52 and / is 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The whole text must be one decimal number that fits 32 bits: "12x", "-1", "" and 4294967296 all
// give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The cost, salt and hash of a stored Argon2id string, or nothing when it is not one.
struct StoredHash {
    Argon2Cost cost;
    std::uint32_t version = ARGON2_VERSION_13;
    std::string salt;
    std::string hash;
};

std::optional<StoredHash> read_stored(std::string_view encoded) {
    auto phc = PhcString::parse(encoded);
    // Strings without a version are Argon2 1.0, as the reference implementation reads them.
    const std::uint32_t version = phc ? phc->version.value_or(ARGON2_VERSION_10) : 0;
    if (!phc || phc->algorithm != "argon2id" || (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) ||
        !phc->salt || !phc->hash) {
        return std::nullopt;
    }
    StoredHash stored;
    stored.version = version;
    // One bit per parameter: 1 for m, 2 for t, 4 for p. The total must be 7, so a string lacking
    // one is refused whatever the order of the others.
    int seen = 0;
    for (const auto& [key, value] : phc->parameters) {
        auto parsed = number(value);
        if (!parsed) {
            return std::nullopt;
        }
        if (key == "m") {
            stored.cost.memory_kib = *parsed, seen |= 1;
        } else if (key == "t") {
            stored.cost.passes = *parsed, seen |= 2;
        } else if (key == "p") {
            stored.cost.lanes = *parsed, seen |= 4;
        } else {
            // An unknown parameter could change the result, so the string is refused rather than
            // partly understood.
            return std::nullopt;
        }
    }
    auto salt = phc_b64_decode(*phc->salt);
    auto hash = phc_b64_decode(*phc->hash);
    if (seen != 7 || !salt || !hash) {
        return std::nullopt;
    }
    stored.salt = std::move(*salt);
    stored.hash = std::move(*hash);
    return stored;
}

}  // namespace

// Base64 without padding. Bits gather at the low end of the buffer and leave six at a time; older
// bits shifted out at the top have already been written.
std::string phc_b64_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) {
        // Fills the last group with zero bits on the right. The single byte 0xFF gives / (63) with
        // two bits left, then 11 0000 = 48, so the text is "/w".
        text += kAlphabet[(bits << (6 - count)) & 0x3F];
    }
    return text;
}

// The reverse of phc_b64_encode. The = sign is not in the alphabet, so padded text is refused.
std::expected<std::string, std::string> phc_b64_decode(std::string_view text) {
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos) {
            return std::unexpected(std::string("invalid B64 character"));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // A single leftover character cannot stand for a byte, and leftover bits must be zero.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0) {
        // "/w" leaves four zero bits and decodes to 0xFF, but "/x" leaves 0001 and is refused.
        // Thus a byte string has just one accepted text.
        return std::unexpected(std::string("invalid B64 length"));
    }
    return bytes;
}

std::expected<std::string, std::string> argon2id_hash(std::string_view password,
                                                      std::span<const std::uint8_t> salt, const Argon2Cost& cost) {
    std::array<std::uint8_t, kPasswordHashBytes> out{};
    argon2_context ctx = context(password, salt, out, cost);
    // Waits for a slot in the same gate that argon2id_matches uses, so new hashes and checks count
    // together.
    const int status = password_work_gate().run([&] { return argon2_ctx(&ctx, Argon2_id); });
    if (status != ARGON2_OK) {
        return std::unexpected(std::string(argon2_error_message(status)));
    }
    // Records all that read_stored needs to repeat the computation; the version prints in decimal,
    // as v=19.
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, cost.memory_kib, cost.passes,
                       cost.lanes, phc_b64_encode(salt), phc_b64_encode(out));
}

bool argon2id_matches(std::string_view encoded, std::string_view password) {
    auto stored = read_stored(encoded);
    if (!stored || stored->hash.empty()) {
        // An unreadable string gives the same plain false as a wrong password, and so does a
        // failed computation below.
        return false;
    }
    // The output length is an input to Argon2, so it must equal the stored hash's length; a longer
    // result cut short would not match.
    std::vector<std::uint8_t> out(stored->hash.size());
    const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(stored->salt.data()), stored->salt.size());
    argon2_context ctx = context(password, salt, out, stored->cost);
    // Must come before the run, since versions 1.0 and 1.3 give different hashes for the same
    // input.
    ctx.version = stored->version;
    const bool computed = password_work_gate().run([&] { return argon2_ctx(&ctx, Argon2_id); }) == ARGON2_OK;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much matched. It is skipped when the computation failed.
    const bool same = computed && CRYPTO_memcmp(out.data(), stored->hash.data(), out.size()) == 0;
    // Unlike a plain memset before the vector is freed, this wipe is not optimised away.
    OPENSSL_cleanse(out.data(), out.size());
    return same;
}

// hardware_concurrency may return 0 when the count is unknown; the lower bound then still leaves
// one slot.
std::size_t password_work_slots(unsigned cores) {
    return std::clamp<std::size_t>(cores, 1, kMostPasswordWork);
}

// Built on the first call, so the number of slots stays fixed for the life of the process.
WorkGate& password_work_gate() {
    static WorkGate* gate = new WorkGate(password_work_slots(std::thread::hardware_concurrency()));  // hashes may run at exit
    return *gate;
}

// Counts idle blocks only; those in use by running hashes are not in the list.
std::size_t argon2_cached_blocks() {
    BlockCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.blocks.size();
}

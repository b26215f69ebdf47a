#include "push/vapid.hpp"

#include <fmt/format.h>

#include "private_file.hpp"
#include "push/base64url.hpp"
#include "push/message.hpp"

namespace push {

namespace {

constexpr int kMaxKeyDraws = 16;
constexpr std::string_view kTokenHeader = R"({"typ":"JWT","alg":"ES256"})";

// The result is a view into `text`, so that buffer must stay alive and unwiped while it is used.
// Blank text gives an empty view.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<VapidKey, std::string> VapidKey::from_private_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kScalarBytes) {
        return std::unexpected("not a P-256 private key");
    }
    VapidKey key;
    key.private_ = Scalar(bytes.first<kScalarBytes>());
    const auto point = push::public_point(key.private_);
    if (!point) {
        return std::unexpected(std::string(crypto_error_text(point.error())));
    }
    key.public_point_ = *point;
    key.public_text_ = base64url_encode(*point);
    return key;
}

std::expected<VapidKey, std::string> VapidKey::generate(Entropy& entropy) {
    for (int draw = 0; draw < kMaxKeyDraws; ++draw) {
        Scalar candidate;
        // A failing random source ends the loop at once; an invalid scalar just uses up one draw.
        if (auto filled = entropy.fill(candidate.bytes()); !filled) {
            return std::unexpected(filled.error().text);
        }
        if (auto key = from_private_bytes(candidate.bytes())) {
            return key;
        }
    }
    return std::unexpected("no valid key from the random source");
}

std::expected<VapidKey, std::string> VapidKey::load_or_create(const std::filesystem::path& path, Entropy& entropy) {
    auto text = read_limited(path, kTinyFileLimit);
    if (!text) {
        return std::unexpected(file_error(path, text.error()));
    }
    // A failed read was handled above. An empty inner optional means the file is missing, and only
    // then is a key created.
    if (!*text) {
        auto key = generate(entropy);
        if (!key) {
            return key;
        }
        std::string line = key->private_text() + "\n";
        auto written = write_private(path, line);
        // Wiped before the result is checked, so the copy is cleared on failure too.
        OPENSSL_cleanse(line.data(), line.size());
        if (!written) {
            return std::unexpected(file_error(path, written.error()));
        }
        return key;
    }
    auto bytes = base64url_decode(trim_space(**text));
    // The trimmed view points into this buffer, so the wipe has to wait until decoding is done.
    OPENSSL_cleanse((*text)->data(), (*text)->size());
    if (!bytes) {
        return std::unexpected(fmt::format("{}: not base64url", path.string()));
    }
    auto key = from_private_bytes(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) {
        return std::unexpected(fmt::format("{}: {}", path.string(), key.error()));
    }
    return key;
}

std::string VapidKey::private_text() const { return base64url_encode(private_.bytes()); }

std::expected<std::string, std::string> VapidKey::authorization(const Endpoint& endpoint, std::uint64_t now,
                                                                 std::string_view subject) const {
    const std::string claims = fmt::format(R"({{"aud":"{}","exp":{},"sub":"{}"}})", json_escape(endpoint.origin()),
                                           now + kTokenLifetimeSeconds, json_escape(subject));
    const std::string signing_input = base64url_encode(kTokenHeader) + "." + base64url_encode(claims);
    const auto signature = sign_deterministic(
        private_, Bytes(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
    if (!signature) {
        return std::unexpected(fmt::format("signing failed: {}", signature.error()));
    }
    return fmt::format("vapid t={}.{}, k={}", signing_input, base64url_encode(*signature), public_text_);
}

std::expected<std::string, std::string> VapidKey::authorization(std::string_view endpoint, std::uint64_t now,
                                                                 std::string_view subject) const {
    const auto parsed = Endpoint::parse(endpoint);
    if (!parsed) {
        if (endpoint.find("://") == std::string_view::npos) {
            return std::unexpected("endpoint has no scheme");
        }
        return std::unexpected("endpoint has no host");
    }
    return authorization(*parsed, now, subject);
}

}  // namespace push

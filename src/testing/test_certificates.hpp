#pragma once
// Certificates and keys for TLS tests, made by the openssl command-line tool in a directory the
// test owns. Test code only.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace testing_support {

enum class KeyKind { P256, P384, Rsa, Ed25519 };

inline std::string_view openssl_newkey(KeyKind kind) {
    switch (kind) {
        case KeyKind::P256: return "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        case KeyKind::P384: return "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
        case KeyKind::Rsa: return "-newkey rsa:2048";
        case KeyKind::Ed25519: return "-newkey ed25519";
    }
    return "";
}

// Runs a shell command quietly; true when it exited with status 0.
inline bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// A self-signed certificate for `common_name` (also its DNS name) and its unencrypted key.
inline bool make_certificate(const std::filesystem::path& chain, const std::filesystem::path& key,
                             KeyKind kind = KeyKind::P256, std::string_view common_name = "localhost") {
    return run_quietly(fmt::format("openssl req -x509 {} -nodes -days 2 -subj /CN={} -addext "
                                   "subjectAltName=DNS:{} -keyout '{}' -out '{}'",
                                   openssl_newkey(kind), common_name, common_name, key.string(), chain.string()));
}

// A P-256 key protected by the passphrase.
inline bool make_encrypted_key(const std::filesystem::path& key, std::string_view passphrase) {
    return run_quietly(fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
                                   "-pass pass:{} -out '{}'",
                                   passphrase, key.string()));
}

// The SHA-256 fingerprint of a PEM certificate as openssl prints it ("AB:CD:..."), "" on failure.
inline std::string certificate_fingerprint(const std::filesystem::path& chain) {
    const std::string command =
        fmt::format("openssl x509 -in '{}' -noout -fingerprint -sha256 2>/dev/null", chain.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    ::pclose(pipe);
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return "";
    }
    text = text.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace testing_support

// The VAPID key file: loading any file either fails with a message or gives a key whose private
// text is 32 bytes and whose public key is a point; the file is never rewritten, and loading it
// again gives the same key. A missing file is made once and then loads to the key it holds.
//
// Input: one byte (zero: no file), then the file.

#include <cstdint>
#include <fstream>
#include <sstream>

#include "fuzz_support.hpp"
#include "push/base64url.hpp"
#include "push/vapid.hpp"
#include "random.hpp"

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const bool missing = input.byte() == 0;
    const auto bytes = input.rest();
    const auto path = missing ? scratch.dir() / "vapid-key.txt" : scratch.file("vapid-key.txt", bytes);
    const std::string before = missing ? "" : contents(path);

    FakeEntropy entropy;
    auto key = push::VapidKey::load_or_create(path, entropy);
    if (!key) {
        fuzz::check(!key.error().empty(), "a load failure without a message");
        fuzz::check(missing || contents(path) == before, "a file that failed to load was changed");
        return 0;
    }
    const std::string after = contents(path);
    fuzz::check(missing || after == before, "the key file was rewritten");
    const auto scalar = push::base64url_decode(key->private_text());
    fuzz::check(scalar && scalar->size() == 32, "a private key that is not 32 bytes");
    fuzz::check(!missing || after == key->private_text() + "\n", "the new file does not hold the key");
    fuzz::check(key->public_key().size() == 87 && push::is_valid_point(key->public_point()),
                "a public key that is no point");
    const auto decoded = push::base64url_decode(key->public_key());
    fuzz::check(decoded && std::equal(decoded->begin(), decoded->end(), key->public_point().begin()),
                "the public key text is not the point");

    auto again = push::VapidKey::load_or_create(path, entropy);
    fuzz::check(again.has_value() && again->public_key() == key->public_key(), "loading again gave another key");
    fuzz::check(contents(path) == after, "loading again changed the file");
    return 0;
}

#include "push/vapid.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "push/base64url.hpp"
#include "login_tokens.hpp"
#include "push/message.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace push {
namespace {

namespace fs = std::filesystem;

// RFC 6979 appendix A.2.5's P-256 key, in the key file's form.
constexpr std::string_view kKeyText = "ya-p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE";

using testing_support::read_text_file;
using testing_support::write_text_file;

// Builds the key straight from the constant, with no file involved, so the token tests depend on
// neither the disk nor the random source.
VapidKey rfc_key() {
    auto bytes = base64url_decode(kKeyText);
    auto key = VapidKey::from_private_bytes(*bytes);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// The decoded parts of one header value. signing_input stays in its encoded form, because that is
// the text the signature was made over.
struct Token {
    std::string header;
    std::string claims;
    std::string signing_input;
    Signature signature{};
    std::string key;
};

// Splits "vapid t={header}.{claims}.{signature}, k={key}" and decodes the parts.
std::optional<Token> split_authorization(std::string_view value) {
    if (!value.starts_with("vapid t=")) {
        return std::nullopt;
    }
    // 8 is the length of "vapid t=", which the check above has just confirmed.
    value.remove_prefix(8);
    const auto comma = value.find(", k=");
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view token = value.substr(0, comma);
    // The base64url alphabet has no dot, so the first and last dots of a three-part token are its
    // two separators.
    const auto first = token.find('.');
    const auto second = token.rfind('.');
    auto header = base64url_decode(token.substr(0, first));
    auto claims = base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(token.substr(second + 1));
    // An ES256 signature is two 32-byte numbers, r and s, side by side, hence 64 bytes. The size
    // must be settled before the copy into the fixed-size array below.
    if (!header || !claims || !signature || signature->size() != 64) {
        return std::nullopt;
    }
    Token out;
    out.header.assign(header->begin(), header->end());
    out.claims.assign(claims->begin(), claims->end());
    out.signing_input = std::string(token.substr(0, second));
    std::copy(signature->begin(), signature->end(), out.signature.begin());
    // Skips the four characters of ", k=".
    out.key = std::string(value.substr(comma + 4));
    return out;
}

TEST(VapidKey, PublicKeyIsTheUncompressedPointInBase64url) {
    const VapidKey key = rfc_key();
    EXPECT_EQ(key.public_key().size(), 87u);
    const auto point = base64url_decode(key.public_key());
    ASSERT_TRUE(point);
    // 66 hex digits are 33 bytes: the 04 marker of an uncompressed point and the 32-byte x
    // coordinate. The y coordinate is not compared here.
    EXPECT_EQ(hex(*point).substr(0, 66), "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    EXPECT_EQ(key.private_text(), kKeyText);
}

TEST(VapidKey, AuthorizationIsASignedTokenForTheEndpointsOrigin) {
    const VapidKey key = rfc_key();
    const auto value = key.authorization("https://fcm.googleapis.com/fcm/send/abc", 1'800'000'000,
                                         "https://valdrome.example");
    ASSERT_TRUE(value) << value.error();
    const auto token = split_authorization(*value);
    ASSERT_TRUE(token) << *value;
    EXPECT_EQ(token->header, R"({"typ":"JWT","alg":"ES256"})");
    // The audience is the origin without the path, and the expiry is 1800000000 + 43200 =
    // 1800043200.
    EXPECT_EQ(token->claims, R"({"aud":"https://fcm.googleapis.com","exp":1800043200,"sub":"https://valdrome.example"})");
    EXPECT_EQ(token->key, key.public_key());
    EXPECT_TRUE(verify_signature(key.public_point(),
                                 Bytes(reinterpret_cast<const std::uint8_t*>(token->signing_input.data()),
                                       token->signing_input.size()),
                                 token->signature));
    // The nonce is deterministic: the same claims sign the same way.
    EXPECT_EQ(key.authorization("https://fcm.googleapis.com/fcm/send/abc", 1'800'000'000, "https://valdrome.example"),
              value);
}

// With `now` at 0 the expiry equals the lifetime, 43200, so the rows differ in the audience alone.
// Port 443 disappears for https and port 80 for http, while 8443 and 8080 stay.
TEST(VapidKey, AudienceKeepsOnlyAPortThatIsNotTheDefault) {
    const VapidKey key = rfc_key();
    const struct {
        std::string_view endpoint;
        std::string_view audience;
    } cases[] = {
        {"https://push.example:443/x", "https://push.example"},
        {"https://push.example:8443/x", "https://push.example:8443"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"http://127.0.0.1:8080/push/1", "http://127.0.0.1:8080"},
        {"https://updates.push.services.mozilla.com/wpush/v2/x", "https://updates.push.services.mozilla.com"},
    };
    for (const auto& c : cases) {
        const auto value = key.authorization(c.endpoint, 0, "s");
        ASSERT_TRUE(value) << c.endpoint;
        const auto token = split_authorization(*value);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->claims, fmt::format(R"({{"aud":"{}","exp":43200,"sub":"s"}})", c.audience)) << c.endpoint;
    }
}

TEST(VapidKey, AuthorizationEscapesTheSubjectAndRefusesEndpointsWithoutSchemeOrHost) {
    const VapidKey key = rfc_key();
    const auto value = key.authorization("https://fcm.googleapis.com/x", 5, "a\"<b>");
    ASSERT_TRUE(value);
    EXPECT_EQ(split_authorization(*value)->claims,
              R"({"aud":"https://fcm.googleapis.com","exp":43205,"sub":"a\"\u003cb\u003e"})");
    EXPECT_EQ(key.authorization("fcm.googleapis.com/x", 0, "s"), std::unexpected(std::string("endpoint has no scheme")));
    EXPECT_EQ(key.authorization("https:///", 0, "s"), std::unexpected(std::string("endpoint has no host")));
}

// Zero is below the valid range and 32 bytes of 0xff are above the group order. The 31-byte input
// is refused for its length alone.
TEST(VapidKey, FromPrivateBytesRefusesWhatIsNoScalar) {
    EXPECT_EQ(VapidKey::from_private_bytes(std::vector<std::uint8_t>(32, 0)).error(), "not a P-256 private key");
    EXPECT_EQ(VapidKey::from_private_bytes(std::vector<std::uint8_t>(32, 0xff)).error(), "not a P-256 private key");
    EXPECT_EQ(VapidKey::from_private_bytes(std::vector<std::uint8_t>(31, 1)).error(), "not a P-256 private key");
}

TEST(VapidKey, GenerateSkipsInvalidDrawsAndGivesUpAfterSixteen) {
    FakeEntropy entropy;
    const std::vector<std::uint8_t> zeros(32, 0);
    // The zero draw comes first, so getting kKeyText back shows that it was skipped and a second
    // draw was made.
    entropy.queue(zeros);
    entropy.queue(*base64url_decode(kKeyText));
    auto key = VapidKey::generate(entropy);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->private_text(), kKeyText);

    FakeEntropy invalid;
    // Sixteen invalid draws use up the whole allowance of kMaxKeyDraws; this count has to follow
    // that constant.
    for (int i = 0; i < 16; ++i) {
        invalid.queue(zeros);
    }
    EXPECT_EQ(VapidKey::generate(invalid).error(), "no valid key from the random source");

    FakeEntropy failing;
    failing.fail_next(IoError{IoKind::Other, "no device"});
    EXPECT_EQ(VapidKey::generate(failing).error(), "no device");
}

class VapidKeyFile : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // Initialized from `dir`, so it must be declared after it.
    fs::path path = dir / "vapid-key.txt";
    OsEntropy entropy;
};

TEST_F(VapidKeyFile, AMissingFileIsCreatedPrivatelyAndLoadsAgain) {
    auto created = VapidKey::load_or_create(path, entropy);
    ASSERT_TRUE(created) << created.error();
    const std::string text = read_text_file(path);
    // 32 bytes encode to 43 base64url characters without padding, and the line feed makes 44.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text, created->private_text() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The file exists now, so this call must read it. A newly generated key would change both the
    // public key and the text.
    auto loaded = VapidKey::load_or_create(path, entropy);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), created->public_key());
    EXPECT_EQ(read_text_file(path), text);
}

TEST_F(VapidKeyFile, SurroundingSpacesAndCrlfAreTrimmed) {
    write_text_file(path, fmt::format("  {}\r\n", kKeyText));
    auto key = VapidKey::load_or_create(path, entropy);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key(), rfc_key().public_key());
}

// The rows fail at different stages: padding and the "+" of ordinary base64 fail in decoding, a
// blank line decodes to zero bytes and fails the length check, 32 zero bytes have the right length
// but are no scalar, 33 bytes are one too many, and 1025 characters exceed the read limit by one.
TEST_F(VapidKeyFile, BadFilesStopTheLoadAndAreNotOverwritten) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {std::string(kKeyText) + "=\n", "not base64url"},
        {"ya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE\n", "not base64url"},
        {"\n", "not a P-256 private key"},
        {base64url_encode(std::vector<std::uint8_t>(32, 0)) + "\n", "not a P-256 private key"},
        {base64url_encode(std::vector<std::uint8_t>(33, 1)) + "\n", "not a P-256 private key"},
        {std::string(1025, 'A'), "larger than 1024 bytes"},
    };
    for (const auto& c : cases) {
        write_text_file(path, c.text);
        const auto key = VapidKey::load_or_create(path, entropy);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error(), fmt::format("{}: {}", path.string(), c.error));
        // Reading the file back shows that a rejected key is left for its owner to repair, not
        // replaced by a new one.
        EXPECT_EQ(read_text_file(path), c.text);
    }
}

TEST_F(VapidKeyFile, AnUnwritableDirectoryIsAnError) {
    fs::create_directory(dir / "vapid-key.tmp");  // the writer's temporary path, taken
    const auto key = VapidKey::load_or_create(path, entropy);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (dir / "vapid-key.tmp").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(path));
}

TEST(JsonEscape, QuotesBackslashesControlsAndMarkupCharacters) {
    EXPECT_EQ(json_escape("say \"hi\"\n<b>&\\ é\x01\x1f"), "say \\\"hi\\\"\\u000a\\u003cb\\u003e\\u0026\\\\ é\\u0001\\u001f");
    EXPECT_EQ(json_escape("plain text"), "plain text");
}

// An absent tag is still written, with the default text, so the payload has the same four fields
// in both cases.
TEST(PushMessage, PayloadFieldsInOrderAndTheDefaultTag) {
    PushMessage message{.title = "A \"B\"", .body = "line\nbreak", .url = "/friends", .tag = std::nullopt};
    EXPECT_EQ(message.payload(), R"({"title":"A \"B\"","body":"line\u000abreak","url":"/friends","tag":"valdrome"})");
    message.tag = "online-42";
    EXPECT_EQ(message.payload(), R"({"title":"A \"B\"","body":"line\u000abreak","url":"/friends","tag":"online-42"})");
}

}  // namespace
}  // namespace push

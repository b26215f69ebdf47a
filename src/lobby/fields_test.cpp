/*
 * Checks how Fields reads a lobby body of KEY=value items and writes one back. Refusals are
 * compared by their error text, which pins both the rule that fails and the item number it names,
 * counted from 1. The small helpers add the closing NUL and turn a parse result into something a
 * test can compare. The last test sends random lists from ListGenerator through encode() and
 * parse() and expects the same list back.
 */
#include "lobby/fields.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Kind = FieldError::Kind;

// The body bytes of a text followed by its NUL.
std::string body(std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\0');
    return bytes;
}

std::string encoded(const Fields& fields) {
    const auto bytes = fields.encode();
    return {bytes.begin(), bytes.end()};
}

// For input that must parse. A refusal is recorded as a failure and an empty list comes back, so
// the test goes on; the message is built only on failure, which is why it may call error().
Fields parsed(std::string_view text, const FieldLimits& limits = kLobbyFieldLimits) {
    auto fields = Fields::parse(body(text), limits);
    EXPECT_TRUE(fields) << text << ": " << fields.error().to_string();
    return fields ? *fields : Fields{};
}

// Takes the bytes exactly as given, without adding a NUL, so that a test can also pass a body with
// a missing or misplaced terminator. An accepted body gives the word "parsed".
std::string error_text(std::string_view raw_body, const FieldLimits& limits = kLobbyFieldLimits) {
    auto fields = Fields::parse(raw_body, limits);
    return fields ? "parsed" : fields.error().to_string();
}

// Ends with a separator: many_items(2) is "K0=v K1=v ". Text appended to it therefore starts a new
// item instead of extending the last value.
std::string many_items(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "K" + std::to_string(i) + "=v ";
    }
    return text;
}

TEST(FieldError, Texts) {
    // The number is the item's position, but not each text shows it: TooManyFields carries 65 here
    // and prints none.
    const std::pair<FieldError, std::string> cases[] = {
        {{Kind::NotTerminated}, "body is not NUL-terminated"},
        {{Kind::DataAfterNul}, "data after the body's NUL terminator"},
        {{Kind::TooManyFields, 65}, "too many fields"},
        {{Kind::NoEquals, 3}, "field 3 has no '='"},
        {{Kind::InvalidKey, 1}, "field 1 has an invalid key"},
        {{Kind::KeyTooLong, 2}, "field 2 key is too long"},
        {{Kind::InvalidValue, 4}, "field 4 has an invalid value"},
        {{Kind::ValueTooLong, 5}, "field 5 value is too long"},
        {{Kind::RepeatedKey, 6}, "field 6 repeats an earlier key"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

// Space and newline separate items equally well. A single separator at the end closes the last
// item without starting another, so "A=1 B=2\n" has two fields and not three.
TEST(FieldsParse, SeparatorsAndTrailingSeparator) {
    const Fields two = Fields{}.with("A", "1").with("B", "2");
    EXPECT_EQ(parsed("A=1 B=2"), two);
    EXPECT_EQ(parsed("A=1\nB=2"), two);
    EXPECT_EQ(parsed("A=1 B=2\n"), two);
    EXPECT_EQ(parsed("A=1\nB=2 "), two);
    EXPECT_EQ(parsed(""), Fields{});
    EXPECT_EQ(parsed("A="), Fields{}.with("A", ""));
}

TEST(FieldsParse, Quotes) {
    EXPECT_EQ(parsed("A=\"\""), Fields{}.with("A", ""));
    EXPECT_EQ(parsed("A=\"two words\" B=x"), Fields{}.with("A", "two words").with("B", "x"));
    // Quotes hide separators wherever they stand, but only a value wrapped whole loses them.
    EXPECT_EQ(error_text(body("A=x\"y z\"")), "field 1 has an invalid value");
    // A lone quote is both the first and the last character of the value, yet it does not count as
    // a pair.
    EXPECT_EQ(error_text(body("A=\"")), "field 1 has an invalid value");
    EXPECT_EQ(error_text(body("A=\"open")), "field 1 has an invalid value");
    EXPECT_EQ(error_text(body("A=\"a\"b\"")), "field 1 has an invalid value");
}

TEST(FieldsParse, Refusals) {
    struct Case {
        std::string body;
        std::string error;
    };
    // An item is counted even when it is empty. In "A=1\n\n" the first newline ends field 1 and
    // the second ends an empty field 2, which is then refused for having no '='.
    const Case cases[] = {
        {"", "body is not NUL-terminated"},
        {"A=1", "body is not NUL-terminated"},
        {body("A=1") + "B=2" + std::string(1, '\0'), "data after the body's NUL terminator"},
        {body("A=1") + std::string(1, '\0'), "data after the body's NUL terminator"},
        {body("A=1\n\n"), "field 2 has no '='"},
        {body("A=1 B=2\n\n"), "field 3 has no '='"},
        {body("A=1  B=2"), "field 2 has no '='"},
        {body("\n"), "field 1 has no '='"},
        {body("  "), "field 1 has no '='"},
        {body("A=1 B"), "field 2 has no '='"},
        {body("a=1"), "field 1 has an invalid key"},
        {body("=1"), "field 1 has an invalid key"},
        {body("A.B=1"), "field 1 has an invalid key"},
        {body(std::string(33, 'a') + "=1"), "field 1 key is too long"},
        {body(std::string(33, 'A') + "=1"), "field 1 key is too long"},
        {body("A=x\tb"), "field 1 has an invalid value"},
        {body("A=x\x7f"), "field 1 has an invalid value"},
        {body("A=\"a\nb\""), "field 1 has an invalid value"},
        {body("A=" + std::string(1025, 'v')), "field 1 value is too long"},
        {body("A=\"" + std::string(1025, 'v') + "\""), "field 1 value is too long"},
        {body("A=1 B=2 A=3"), "field 3 repeats an earlier key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(c.body), c.error) << c.body;
    }
}

TEST(FieldsParse, LimitsAtTheirEdges) {
    // The longest accepted key has 32 characters and the longest accepted value 1024 bytes;
    // Refusals covers 33 and 1025.
    EXPECT_EQ(parsed(std::string(32, 'K') + "=1").size(), 1u);
    EXPECT_EQ(parsed("A=" + std::string(1024, 'v')).get("A")->size(), 1024u);
    // The enclosing quotes are not part of the measured length: 1023 letters and one blank make
    // 1024, although 1026 bytes follow the '='.
    EXPECT_EQ(parsed("A=\"" + std::string(1023, 'v') + " \"").get("A")->size(), 1024u);
    // Bytes from 0x80 up are accepted in a value, and '~' (0x7E) is the last accepted one below
    // the refused 0x7F.
    EXPECT_EQ(parsed("A=\xff\x80 B=~").get("A"), "\xff\x80");

    // The keys run from K0 to K63, so K64 is new and fails on the count alone, not as a repeated
    // key.
    EXPECT_EQ(parsed(many_items(64)).size(), 64u);
    EXPECT_EQ(error_text(body(many_items(64) + "K64=v")), "too many fields");
    // The 65th item is refused for its position, whatever it holds.
    EXPECT_EQ(error_text(body(many_items(64) + "garbage")), "too many fields");
    EXPECT_EQ(error_text(body(many_items(64) + "K0=again")), "too many fields");
    // A second trailing separator makes an empty item that still counts.
    EXPECT_EQ(parsed(many_items(63) + "K63=v\n").size(), 64u);
    EXPECT_EQ(error_text(body(many_items(63) + "K63=v\n\n")), "too many fields");
    EXPECT_EQ(error_text(body(many_items(64) + " ")), "too many fields");
    // With room for 65 fields the same empty item passes the count and fails on the next rule
    // instead.
    EXPECT_EQ(error_text(body(many_items(64) + " "), FieldLimits{65, 32, 1024}),
              "field 65 has no '='");

    // An empty body has no items and fits a limit of zero, while a lone newline already makes one.
    const FieldLimits none{0, 32, 1024};
    EXPECT_EQ(error_text(body(""), none), "parsed");
    EXPECT_EQ(error_text(body("\n"), none), "too many fields");

    const FieldLimits tight{2, 3, 4};
    EXPECT_EQ(error_text(body("ABC=1234"), tight), "parsed");
    EXPECT_EQ(error_text(body("ABCD=1"), tight), "field 1 key is too long");
    EXPECT_EQ(error_text(body("A=12345"), tight), "field 1 value is too long");
    EXPECT_EQ(error_text(body("A=1 B=2 C=3"), tight), "too many fields");
}

TEST(FieldsParse, KeyLengthIsTestedBeforeItsCharacters) {
    // 33 lowercase letters break both the length rule and the character rule, so the text shows
    // which is tested first.
    EXPECT_EQ(error_text(body(std::string(33, 'a') + "=1")), "field 1 key is too long");
    // And the value's length before its bytes.
    EXPECT_EQ(error_text(body("A=" + std::string(1025, '\t'))), "field 1 value is too long");
}

TEST(FieldsParse, InnerNulBeatsEverythingElse) {
    std::string inner = body("A=1");
    inner += body("B=2");
    EXPECT_EQ(error_text(inner), "data after the body's NUL terminator");
    // The explicit length is needed, since a string built from the literal alone would stop at the
    // first NUL and be empty.
    EXPECT_EQ(error_text(std::string("\0\0", 2)), "data after the body's NUL terminator");
    // The span overload reads the same bytes.
    const std::vector<std::uint8_t> bytes(inner.begin(), inner.end());
    EXPECT_EQ(Fields::parse(bytes, kLobbyFieldLimits).error().kind, Kind::DataAfterNul);
}

TEST(FieldsEncode, Layout) {
    // An encoded list ends every field with a newline and closes with one NUL, so the empty list
    // is a lone NUL. A value with a blank is quoted, an empty one is not.
    EXPECT_EQ(encoded(Fields{}), std::string(1, '\0'));
    EXPECT_EQ(encoded(Fields{}.with("A", "")), body("A=\n"));
    EXPECT_EQ(encoded(Fields{}.with("A", "1").with("B", "two words")),
              body("A=1\nB=\"two words\"\n"));
    // This number is 2^32, which would come out as 0 if the value passed through 32 bits.
    EXPECT_EQ(encoded(Fields{}.with("N", std::uint64_t{4294967296})), body("N=4294967296\n"));
}

TEST(FieldsGetAndWith, LookupsAndInternalFaults) {
    const Fields fields = Fields{}.with("A", "1").with("B", "2");
    EXPECT_EQ(fields.get("B"), "2");
    EXPECT_EQ(fields.get("b"), std::nullopt);
    EXPECT_EQ(fields.get("C"), std::nullopt);

    // Gives the message of the std::logic_error that the call throws. An exception of another type
    // is not caught here and fails the test.
    const auto fault = [](auto build) {
        try {
            build();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no fault");
    };
    EXPECT_EQ(fault([] { Fields{}.with("a", "1"); }), "invalid lobby key a");
    EXPECT_EQ(fault([] { Fields{}.with("", "1"); }), "invalid lobby key ");
    EXPECT_EQ(fault([] { Fields{}.with("A", "\"q\""); }), "invalid lobby value for A");
    EXPECT_EQ(fault([] { Fields{}.with("A", "1").with("A", "2"); }), "repeated lobby key A");
}

// Valid lists of every shape the invariants allow, within the lobby limits.
class ListGenerator {
  public:
    // The same seed repeats the same run with a given standard library, so a failing case number
    // can be reproduced.
    explicit ListGenerator(std::uint32_t seed) : random_(seed) {}

    Fields next() {
        Fields fields;
        // One list in nine may grow up to the limit of 64 fields; the others stay at six or fewer
        // to keep the run short.
        const std::size_t count = pick(0, 8) == 0 ? pick(0, 64) : pick(0, 6);
        while (fields.size() < count) {
            const std::string key = next_key();
            // with() throws on a repeated key, so a key already present is dropped and another is
            // drawn. The loop counts accepted fields and still reaches `count`.
            if (!fields.get(key)) {
                fields.with(key, next_value());
            }
        }
        return fields;
    }

  private:
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

    std::string next_key() {
        static constexpr std::string_view kKeyChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
        // One key in five may use the full 32 characters. The short ones make repeated draws
        // likely enough to matter.
        std::string key(pick(1, pick(0, 4) == 0 ? 32 : 3), ' ');
        for (char& c : key) {
            c = kKeyChars[pick(0, kKeyChars.size() - 1)];
        }
        return key;
    }

    std::string next_value() {
        const std::size_t length = pick(0, 10) == 0 ? pick(0, 1024) : pick(0, 12);
        std::string value;
        while (value.size() < length) {
            // The quote and 0x7F are not valid in a value. Skipping them adds nothing to `value`,
            // so the loop still ends at exactly the chosen length.
            const auto byte = static_cast<unsigned>(pick(0x20, 0xFF));
            if (byte == '"' || byte == 0x7F) {
                continue;
            }
            // Blanks, the separator that needs quoting, more often than chance would give.
            value.push_back(pick(0, 5) == 0 ? ' ' : static_cast<char>(byte));
        }
        return value;
    }

    std::mt19937 random_;
};

TEST(FieldsProperty, EncodingThenParsingGivesTheListBack) {
    ListGenerator generator(20240611);
    for (int i = 0; i < 5000; ++i) {
        const Fields fields = generator.next();
        const auto bytes = fields.encode();
        // The generator keeps to the lobby limits, so a refusal here means that encode() and
        // parse() disagree. The first such case stops the test.
        auto back = Fields::parse(bytes, kLobbyFieldLimits);
        ASSERT_TRUE(back) << "case " << i << ": " << back.error().to_string();
        ASSERT_EQ(*back, fields) << "case " << i;
    }
}

}  // namespace

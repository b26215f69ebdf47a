/*
 * Checks the PHC parser in three ways: a full string is read into its parts, shorter forms are
 * accepted, and malformed ones are refused with the exact error kind. The refusals matter as much
 * for their kind as for failing, since the parser stops at the first broken rule and the table
 * fixes which rule that is.
 */
#include "phc_string.hpp"

#include <gtest/gtest.h>

namespace {

using K = PhcError::Kind;

TEST(PhcString, ReadsEveryPart) {
    const auto parsed =
        PhcString::parse("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->algorithm, "argon2id");
    EXPECT_EQ(parsed->version, 19u);
    // Values stay text: the parser does not turn "19456" into a number, and the order must match
    // the one written.
    const std::vector<std::pair<std::string, std::string>> parameters = {{"m", "19456"}, {"t", "2"}, {"p", "1"}};
    EXPECT_EQ(parsed->parameters, parameters);
    EXPECT_EQ(parsed->salt, "c2FsdHNhbHRzYWx0c2FsdA");
    EXPECT_EQ(parsed->hash, "93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE");
}

TEST(PhcString, OptionalPartsMayBeLeftOut) {
    // Leaves out the version, the parameters, the salt and the hash in various mixes. The last two
    // strings show that other algorithm names pass, and that a salt may hold dots and dashes where
    // a hash may not.
    for (const char* text : {"$argon2id", "$argon2id$v=19", "$argon2id$m=1", "$argon2id$c2FsdA", "$argon2id$c2FsdA$aGFzaA",
                             "$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA", "$pbkdf2-sha256$i=1000$salt.with-dots$aGFzaA"}) {
        EXPECT_TRUE(PhcString::parse(text).has_value()) << text;
    }
    // With no equals sign in the second piece, the parser skips version and parameters and takes
    // it as the salt.
    const auto bare = PhcString::parse("$argon2id$c2FsdA");
    EXPECT_FALSE(bare->version.has_value());
    EXPECT_TRUE(bare->parameters.empty());
    EXPECT_EQ(bare->salt, "c2FsdA");
    EXPECT_FALSE(bare->hash.has_value());
}

TEST(PhcString, Refusals) {
    // The rows follow the order of the parser's steps. A trailing dollar sign gives an empty next
    // field, so its meaning shifts with position: a bad salt after the parameters, a bad hash
    // after the salt, one field too many after the hash.
    const std::pair<const char*, K> cases[] = {
        {"", K::NoDollar},
        {"argon2id$v=19", K::NoDollar},
        {"$", K::BadAlgorithm},
        {"$Argon2id", K::BadAlgorithm},
        {"$argon2_id", K::BadAlgorithm},
        {"$abcdefghijklmnopqrstuvwxyz0123456", K::BadAlgorithm},  // 33 characters
        {"$argon2id$v=", K::BadVersion},
        {"$argon2id$v=1x", K::BadVersion},
        {"$argon2id$v=19$m=", K::BadParameter},
        {"$argon2id$v=19$m=1,,t=2", K::BadParameter},
        {"$argon2id$v=19$M=1", K::BadParameter},
        {"$argon2id$v=19$m=1!", K::BadParameter},
        {"$argon2id$v=19$m=1,m=2", K::RepeatedParameter},
        {"$argon2id$v=19$m=1$", K::BadSalt},
        {"$argon2id$v=19$m=1$sa!t$aGFzaA", K::BadSalt},
        {"$argon2id$v=19$m=1$c2FsdA$", K::BadHash},
        {"$argon2id$v=19$m=1$c2FsdA$aGFza", K::BadHash},  // 5 characters: no byte string encodes so
        {"$argon2id$v=19$m=1$c2FsdA$aGF.aA", K::BadHash},
        {"$argon2id$v=19$m=1$c2FsdA$aGFzaA==", K::BadHash},
        {"$argon2id$v=19$m=1$c2FsdA$aGFzaA$", K::TooManyFields},
    };
    for (const auto& [text, kind] : cases) {
        const auto parsed = PhcString::parse(text);
        // Must stop the test on failure, because asking a successful result for its error is
        // undefined.
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().kind, kind) << text;
    }
}

TEST(PhcString, ErrorTexts) {
    EXPECT_EQ(PhcError{K::NoDollar}.to_string(), "PHC string does not start with '$'");
    EXPECT_EQ(PhcError{K::BadSalt}.to_string(), "PHC string has an invalid salt");
    // Goes through the fmt formatter, which has to give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", PhcError{K::TooManyFields}), "PHC string has too many fields");
}

}  // namespace

/*
 * Checks password creation and decoding against two fixed encoded texts and against texts made by
 * a scrambler of its own. `plain_text` lays out password, terminator and padding, `scramble`
 * encodes that for a key, and `decoded_or_error` folds the decoder's answer into one string, so
 * that successes and refusals compare alike. The scrambler is itself held against the fixed texts,
 * which is what lets the other cases rely on it.
 */
#include "lobby/password.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "lobby/password_decode.hpp"

namespace {

using Kind = PasswordError::Kind;

// Gives 16 consecutive bytes: `first` = 0 makes 00 to 0f, and 1 makes 01 to 10.
std::vector<std::uint8_t> counting_key(std::uint8_t first) {
    std::vector<std::uint8_t> key(16);
    std::iota(key.begin(), key.end(), first);
    return key;
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    // Takes two digits per byte, so 7e33 becomes '~' and '3'. A lone last digit is dropped, since
    // both digits must lie inside the text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The game's two published texts, both made with the key 00 01 ... 0f.
const std::string kHunter22 =
    from_hex("7e332b7e4c7d7e2e464e6a6537644255562b3a49273c2e343c4b332751747d");
const std::string kSk8terBoi =
    from_hex("7e7e21484c7d7e7c563e53645927667a774d5d6d4c5d505760705449743842");

// The scrambling side, written out independently of the decoder: the key stream does not depend
// on the text, so each decoded byte d comes from the one character x in 0x20..0x7F with
// x = g + (a mod 96) (mod 96), where g is d, or d - 96 for d of 0x60 and above.
std::string scramble(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 30> plain) {
    std::array<std::uint32_t, 256> crc{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        crc[n] = c;
    }
    const auto step = [&](std::uint32_t c, std::uint8_t b) {
        return crc[(c ^ b) & 0xFF] ^ (c >> 8);
    };
    std::array<std::uint8_t, 256> s{};
    std::iota(s.begin(), s.end(), 0);
    std::uint32_t c = 0;
    // The key index is n modulo the key size, where the decoder steps a wrapping counter. Testing
    // for an empty key in the loop condition keeps that remainder from dividing by zero.
    for (std::size_t n = 0; n < 4096 && !key.empty(); ++n) {
        const std::size_t j = n % 256;
        c = step(step(c, key[n % key.size()]), s[j]);
        std::swap(s[j], s[c & 0xFF]);
    }
    std::string text = "~";
    std::uint32_t h = 0;
    std::uint8_t a = 0;
    for (std::size_t i = 0; i < 30; ++i) {
        h = step(h, s[i]);
        const std::uint8_t u = s[i + 1];
        const std::uint8_t v = s[h & 0xFF];
        // The swap has to precede the mask lookup, as it does in the decoder; the other order
        // could read a different entry and put the two sides out of step.
        std::swap(s[i + 1], s[h & 0xFF]);
        a ^= s[static_cast<std::uint8_t>(u - v)];
        const int g = plain[i] >= 0x60 ? plain[i] - 96 : plain[i];
        int x = (g + a % 96) % 96;
        // Characters start at 0x20, so a lower sum is moved up by 96, which is the same value
        // modulo 96. The terminator 0x7F has g = 31; with a mask of 0 the sum stays 31 and is sent
        // as 127.
        if (x < 0x20) {
            x += 96;
        }
        text.push_back(static_cast<char>(x));
    }
    return text;
}

// A password, the terminator, then the given padding byte repeated.
std::array<std::uint8_t, 30> plain_text(std::string_view password, std::uint8_t padding = ' ') {
    std::array<std::uint8_t, 30> plain{};
    plain.fill(padding);
    std::copy(password.begin(), password.end(), plain.begin());
    // A password of 30 bytes fills the array and leaves no place for the terminator, which is how
    // the cases without one are built. A longer password would overrun the array in the copy
    // above.
    if (password.size() < plain.size()) {
        plain[password.size()] = 0x7F;
    }
    return plain;
}

std::string decoded_or_error(std::span<const std::uint8_t> key, std::string_view encoded) {
    auto password = decode_password(key, encoded);
    if (!password) {
        return password.error().to_string();
    }
    // The view points into the local `password`, so the text is copied out before that is
    // destroyed.
    return std::string(password->view());
}

TEST(PasswordCreate, LimitsInTheirOrder) {
    struct Case {
        std::string text;
        std::optional<Kind> error;
    };
    const Case cases[] = {
        {std::string(29, 'x'), std::nullopt},
        {"a b~", std::nullopt},
        {std::string(30, 'x'), Kind::WrongLength},
        {"", Kind::Empty},
        {"tab\there", Kind::OutsideEncoding},
        {"del\x7f", Kind::OutsideEncoding},
        {"caf\xc3\xa9", Kind::OutsideEncoding},
        // Length is refused before the characters are looked at.
        {std::string(29, 'x') + "\t", Kind::WrongLength},
    };
    for (const auto& c : cases) {
        auto password = Password::create(c.text);
        if (!c.error) {
            // ASSERT_TRUE leaves the test on failure, so the view of an absent password is not
            // read below.
            ASSERT_TRUE(password) << c.text;
            EXPECT_EQ(password->view(), c.text);
            continue;
        }
        ASSERT_FALSE(password) << c.text;
        EXPECT_EQ(password.error().kind, *c.error) << c.text;
    }
}

TEST(PasswordCreate, MovedFromPasswordIsEmpty) {
    auto password = Password::create("a fairly long password");
    ASSERT_TRUE(password);
    // The expected still holds a value after this, namely the emptied Password, which is why its
    // size can be asked for below.
    Password moved = std::move(*password);
    EXPECT_EQ(moved.view(), "a fairly long password");
    EXPECT_EQ(password->size(), 0u);  // NOLINT(bugprone-use-after-move): the wipe is the point
}

TEST(PasswordError, Texts) {
    const std::pair<Kind, std::string> cases[] = {
        {Kind::NoTilde, "encoded password does not start with '~'"},
        {Kind::WrongLength, "encoded password has the wrong length"},
        {Kind::OutsideEncoding, "encoded password has a character outside the encoding"},
        {Kind::NoTerminator, "encoded password has no terminator"},
        {Kind::Empty, "encoded password is empty"},
        {Kind::BadPadding, "encoded password has invalid padding (wrong key?)"},
    };
    // The texts are spelled out in full, so a change to the shared prefix or to a completion shows
    // up here.
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(PasswordError{kind}.to_string(), text);
    }
}

TEST(DecodePassword, PublishedTexts) {
    const auto key = counting_key(0);
    EXPECT_EQ(decoded_or_error(key, kHunter22), "hunter22");
    EXPECT_EQ(decoded_or_error(key, kSk8terBoi), "Sk8ter Boi");
}

// The decoder does not recognise a wrong key as such: it gets other bytes, and the error depends
// on what they are. With the first key no 0x7F turns up among the 30 bytes; with the second one
// does, but a byte behind it lies outside the padding range.
TEST(DecodePassword, WrongKeysFailAsPublished) {
    EXPECT_EQ(decoded_or_error(counting_key(1), kHunter22), "encoded password has no terminator");
    const std::vector<std::uint8_t> zeros(16, 0);
    EXPECT_EQ(decoded_or_error(zeros, kHunter22),
              "encoded password has invalid padding (wrong key?)");
}

TEST(DecodePassword, TestScramblerReproducesThePublishedTexts) {
    const auto key = counting_key(0);
    EXPECT_EQ(scramble(key, plain_text("hunter22")), kHunter22);
    std::array<std::uint8_t, 30> plain = plain_text("Sk8ter Boi");
    // This text is padded with letters instead of blanks. The password takes indexes 0 to 9 and
    // the terminator index 10, so padding starts at 11, where 11 % 5 = 1 gives 'B', followed by
    // 'C' at 12.
    for (std::size_t i = 11; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>("ABCDE"[i % 5]);
    }
    EXPECT_EQ(scramble(key, plain), kSk8terBoi);
}

TEST(DecodePassword, Refusals) {
    const auto key = counting_key(0);
    std::string outside_low = kHunter22;
    outside_low[5] = '\x1f';
    std::string outside_high = kHunter22;
    // Index 0 is the tilde, so index 30 is the last character: the range check has to reach the
    // end of the text.
    outside_high[30] = '\x80';
    struct Case {
        const char* label;
        std::string encoded;
        Kind error;
    };
    // The "no tilde" text keeps its 31 characters so that only the first can cause the refusal,
    // while "!" breaks both rules and shows which is tested first. Padding 0x60 is the first value
    // above the accepted range.
    const Case cases[] = {
        {"empty", "", Kind::NoTilde},
        {"no tilde", "x" + kHunter22.substr(1), Kind::NoTilde},
        {"tilde checked before length", "!", Kind::NoTilde},
        {"30 bytes", kHunter22.substr(0, 30), Kind::WrongLength},
        {"32 bytes", kHunter22 + "a", Kind::WrongLength},
        {"tilde alone", "~", Kind::WrongLength},
        {"below 0x20", outside_low, Kind::OutsideEncoding},
        {"0x80", outside_high, Kind::OutsideEncoding},
        {"no terminator", scramble(key, plain_text(std::string(30, 'p'))), Kind::NoTerminator},
        {"terminator first", scramble(key, plain_text("")), Kind::Empty},
        {"padding 0x60", scramble(key, plain_text("pw", 0x60)), Kind::BadPadding},
        {"padding 0x7e", scramble(key, plain_text("pw", 0x7E)), Kind::BadPadding},
    };
    for (const auto& c : cases) {
        auto password = decode_password(key, c.encoded);
        ASSERT_FALSE(password) << c.label;
        EXPECT_EQ(password.error().kind, c.error) << c.label;
    }
}

TEST(DecodePassword, AcceptsEveryLengthAndPaddingEdge) {
    const auto key = counting_key(7);
    for (std::size_t length = 1; length <= 29; ++length) {
        std::string password;
        for (std::size_t i = 0; i < length; ++i) {
            // The remainder is 0 to 94, so the characters stay in 0x20..0x7E and none can be taken
            // for the terminator. For length 29 and i = 10, 99 % 95 = 4 gives 0x24, a '$'.
            password.push_back(static_cast<char>(0x20 + (i * 7 + length) % 95));
        }
        // 0x5F and 0x20 are the two ends of the padding range. At length 29 the terminator takes
        // the last place and no padding is left.
        EXPECT_EQ(decoded_or_error(key, scramble(key, plain_text(password, 0x5F))), password)
            << length;
        EXPECT_EQ(decoded_or_error(key, scramble(key, plain_text(password, 0x20))), password)
            << length;
    }
    // After the terminator only the padding range counts, so a later 0x7F is refused.
    auto plain = plain_text("abc");
    plain[10] = 0x7F;
    EXPECT_EQ(decoded_or_error(key, scramble(key, plain)),
              "encoded password has invalid padding (wrong key?)");
}

TEST(DecodePassword, EmptyKeySkipsTheSchedule) {
    const std::vector<std::uint8_t> none;
    // A round trip alone would also pass if both sides skipped the schedule for every key, hence
    // the comparison that follows it.
    EXPECT_EQ(decoded_or_error(none, scramble(none, plain_text("open sesame"))), "open sesame");
    // The schedule does stir the table for any non-empty key.
    EXPECT_NE(scramble(none, plain_text("open sesame")),
              scramble(counting_key(0), plain_text("open sesame")));
}

TEST(DecodePassword, KeysOfOtherLengthsWrapAround) {
    // The single byte is fed into all 4096 rounds, and the 32-byte key is gone through 128 times.
    const std::vector<std::uint8_t> one{0x42};
    const std::vector<std::uint8_t> long_key(32, 0x99);
    EXPECT_EQ(decoded_or_error(one, scramble(one, plain_text("short key"))), "short key");
    EXPECT_EQ(decoded_or_error(long_key, scramble(long_key, plain_text("long key"))), "long key");
}

TEST(DecodePassword, DecodedBufferIsZeroedOnEveryPath) {
    const auto key = counting_key(0);
    std::string outside = kHunter22;
    // Index 20 is the twentieth character after the tilde, so the refusal comes when part of the
    // buffer already holds decoded text.
    outside[20] = '\x05';
    const std::pair<const char*, std::string> cases[] = {
        {"success", kHunter22},
        {"success, 29 bytes", scramble(key, plain_text(std::string(29, 'z')))},
        {"no tilde", "x" + kHunter22.substr(1)},
        {"wrong length", kHunter22.substr(0, 30)},
        {"outside after 19 decoded bytes", outside},
        {"no terminator", scramble(key, plain_text(std::string(30, 'p')))},
        {"empty", scramble(key, plain_text(""))},
        {"bad padding", scramble(key, plain_text("pw", 0x7E))},
    };
    for (const auto& [label, encoded] : cases) {
        std::array<std::uint8_t, kEncodedPasswordChars> scratch{};
        // The refusals for a missing tilde or a wrong length come before anything is decoded, so a
        // buffer that started as zeros would pass there even without the wipe.
        scratch.fill(0xAA);
        (void)decode_password_in(key, encoded, scratch);
        EXPECT_EQ(scratch, (std::array<std::uint8_t, kEncodedPasswordChars>{})) << label;
    }
}

}  // namespace

// Everything a client can send goes through these parsers, so they are fed random and mutated
// bytes here. Under the sanitizer build an out-of-bounds read or undefined behaviour fails the
// test; in every build the results must still keep the parsers' promises.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lobby/encodings.hpp"
#include "lobby/fields.hpp"
#include "lobby/friend_messages.hpp"
#include "lobby/game_messages.hpp"
#include "lobby/messages.hpp"
#include "lobby/password.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Valid bodies of every request, so that mutations land near the interesting paths.
const std::vector<std::string> kSeeds = {
    "VERS=\"PS2 1.0\" SKU=PS2 SLUS=SLUS-20001 SDKVERS=3.0.1 BUILDDATE=\"Feb 2 2004\"",
    "ADDR=192.168.1.2 PORT=+10901",
    "SKEY=$000102030405060708090a0b0c0d0e0f",
    "NAME=client.cfg",
    "NAME=8",
    "INGAME=1 MYGAME=2 GAMES=3 ROOMS=4 USERS=5 MESGS=6 MESGTYPES=ABC STATS=7 RANKS=8 USERSETS=9 "
    "ASYNC=0",
    "MAIL=someone@example.com GEND=M SPAM=YN BORN=19800101 FROM=US LANG=EN ENTL=1 "
    "MAC=$0123456789aB "
    "LOGD=%41b NAME=Player1 SKU=a SLUS=b SDKVERS=c BUILDDATE=d VERS=e "
    "PASS=~3+~L}~.FNje7dBUV+:I'<.4<K3'Qt}",
    "NAME=Player1 PASS=%7E3+~L}~.FNje7dBUV+:I'<.4<K3'Qt} MAIL=a@b",
    "TOKEN=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-3-Sidekick",
    "TOKEN=0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
    "PERS=Player1 LOGD=x MAC=$00 CDEV=y",
    "LOC=enUS",
    "TAG=BUDDY",
    "PRES=65535 JOIN=1",
    "TIME=1234567890",
    "SKEY=x NUM=1 IDX=2 SET=3",
    "",
};

const std::vector<Tag> kTags = {Tag("@dir"), Tag("addr"), Tag("skey"), Tag("news"), Tag("sele"),
                                Tag("acct"), Tag("auth"), Tag("pers"), Tag("slst"), Tag("hchk"),
                                Tag("rent"), Tag("usld"), Tag("ussv"), Tag("fget"), Tag("fupr"),
                                Tag("~png"), Tag("rrlc"), Tag("gelo"), Tag("pent"), Tag("zzzz")};

// Bytes that matter to the grammars more than chance would pick them.
constexpr char kSpecial[] = {'\0', ' ', '\n', '"', '=', '%', '$',    '-',   '~',
                             '@',  '+', '.',  ',', 'A', '0', '\x7f', '\xff'};

// A seeded source of test input. Everything is drawn from one generator, so a fixed seed repeats
// the same run with the same standard library, and adding or reordering a draw changes all that is
// generated after it.
class Mutator {
  public:
    explicit Mutator(std::uint32_t seed) : random_(seed) {}

    // Both ends are included, so there are high + 1 outcomes: pick(1) is a coin toss and pick(9)
    // != 0 holds nine times in ten. An index needs size() - 1, which would wrap round for an empty
    // container.
    std::size_t pick(std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(0, high)(random_);
    }

    // One byte in three comes from kSpecial; the others are uniform over all 256 values and may
    // hit a special one too.
    std::uint8_t byte() {
        if (pick(2) == 0) {
            return static_cast<std::uint8_t>(kSpecial[pick(std::size(kSpecial) - 1)]);
        }
        return static_cast<std::uint8_t>(pick(255));
    }

    Bytes random_bytes(std::size_t max_length) {
        // The parentheses ask for that many zero bytes; braces would ask for a list of one
        // element. The length may be 0.
        Bytes bytes(pick(max_length));
        for (auto& b : bytes) {
            b = byte();
        }
        return bytes;
    }

    // A seed body with a few random edits, usually still NUL-terminated.
    Bytes mutated_body() {
        const std::string& seed = kSeeds[pick(kSeeds.size() - 1)];
        Bytes bytes(seed.begin(), seed.end());
        // Zero to four edits, so at least about one body in five is still the plain seed.
        for (std::size_t edits = pick(4); edits > 0; --edits) {
            mutate(bytes);
        }
        if (pick(9) != 0) {
            bytes.push_back(0);
        }
        return bytes;
    }

    // Applies one of six edits: overwrite, insert, erase, cut short, repeat a stretch, or insert
    // noise. Empty input is allowed: the position is then 0, overwriting and erasing are skipped,
    // and the other edits work with offset 0.
    void mutate(Bytes& bytes) {
        // For a non-empty body this is the index of an existing byte, so single inserts land
        // before a byte and not after the last one.
        const std::size_t at = bytes.empty() ? 0 : pick(bytes.size() - 1);
        switch (pick(5)) {
            case 0:
                if (!bytes.empty()) {
                    bytes[at] = byte();
                }
                break;
            case 1:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte());
                break;
            case 2:
                if (!bytes.empty()) {
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 3:
                // Keeps the bytes before the position, so a non-empty body loses at least its last
                // byte.
                bytes.resize(at);
                break;
            case 4: {
                // Repeat a stretch, which makes repeated keys and long values.
                const std::size_t length = bytes.size() - at;
                // With 10 bytes and position 6, length is 4 and the stretch takes 0 to 4 bytes,
                // ending at 10 at the latest. The separate copy is needed because a vector's
                // insert must not be given a range from the vector itself.
                const Bytes stretch(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + pick(length)));
                bytes.insert(bytes.end(), stretch.begin(), stretch.end());
                break;
            }
            default: {
                const Bytes noise = random_bytes(40);
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(),
                             noise.end());
                break;
            }
        }
    }

    Packet packet() {
        Packet packet;
        // The tag is drawn independently of the body, so one request's tag often comes with
        // another's fields.
        packet.tag = kTags[pick(kTags.size() - 1)];
        if (pick(15) == 0) {
            // One packet in sixteen gets a drawn code. A braced list is evaluated from left to
            // right, which keeps the four draws in a fixed order.
            packet.code = Tag(std::array<std::uint8_t, 4>{byte(), byte(), byte(), byte()});
        }
        // One body in five is plain noise of up to 300 bytes; the others start from a seed.
        packet.body = pick(4) == 0 ? random_bytes(300) : mutated_body();
        return packet;
    }

  private:
    std::mt19937 random_;
};

// The view borrows the vector's storage, so it must not be kept longer than the vector lives or
// used after the vector changes.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_printable(std::string_view text) {
    // Works whether char is signed or not: a byte of 0x80 or more is either negative and fails the
    // first comparison, or too large and fails the second.
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

TEST(Robustness, FieldListParser) {
    Mutator mutator(1);
    // Besides the lobby's own limits there are very small ones, so that short bodies run into the
    // limit checks as well.
    const FieldLimits limits[] = {kLobbyFieldLimits, {0, 0, 0}, {2, 3, 4}, {1, 32, 1}};
    for (int i = 0; i < 20000; ++i) {
        const Bytes body = i % 2 == 0 ? mutator.mutated_body() : mutator.random_bytes(200);
        const FieldLimits& limit = limits[mutator.pick(std::size(limits) - 1)];
        auto fields = Fields::parse(body, limit);
        if (!fields) {
            EXPECT_FALSE(fields.error().to_string().empty());
            continue;
        }
        // Whatever parsed keeps the invariants, within the limits, and survives a round trip.
        ASSERT_LE(fields->size(), limit.max_items);
        for (const auto& item : fields->items()) {
            ASSERT_TRUE(is_field_key(item.key) && item.key.size() <= limit.max_key) << i;
            ASSERT_TRUE(is_field_value(item.value) && item.value.size() <= limit.max_value) << i;
        }
        // The encoded text may differ from the original body; what must agree is the parsed list,
        // read again under the same limits.
        auto again = Fields::parse(fields->encode(), limit);
        ASSERT_TRUE(again) << i;
        ASSERT_EQ(*again, *fields) << i;
    }
}

// Four kinds of input take turns: plain noise, a well-framed text of random characters, a mutated
// published text, and that text with one character changed under a fixed key. A refusal is
// acceptable for each of them, but whatever decodes must be 1 to 29 printable characters.
TEST(Robustness, PasswordDecoder) {
    Mutator mutator(2);
    const std::string published = "~3+~L}~.FNje7dBUV+:I'<.4<K3'Qt}";
    int decoded = 0;
    for (int i = 0; i < 8000; ++i) {
        Bytes key = mutator.random_bytes(33);
        std::string encoded;
        switch (i % 4) {
            case 0: {
                const Bytes bytes = mutator.random_bytes(40);
                encoded = std::string(as_text(bytes));
                break;
            }
            case 1: {
                encoded = "~";
                for (int k = 0; k < 30; ++k) {
                    // The range is 0x20 to 0x7F with both ends included, so one character in 96 is
                    // 0x7F, just past the printable ones. With the leading "~" the text has 31
                    // characters, as many as the published one.
                    encoded.push_back(static_cast<char>(0x20 + mutator.pick(0x5F)));
                }
                break;
            }
            case 2: {
                Bytes bytes(published.begin(), published.end());
                mutator.mutate(bytes);
                encoded = std::string(as_text(bytes));
                break;
            }
            default: {
                // The right key with one character changed: often still a password.
                key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
                encoded = published;
                // Index 1 to 30 covers every character but the leading "~".
                encoded[1 + mutator.pick(29)] = static_cast<char>(0x20 + mutator.pick(0x5F));
                break;
            }
        }
        auto password = decode_password(key, encoded);
        decoded += password ? 1 : 0;
        if (password) {
            ASSERT_GE(password->size(), 1u);
            ASSERT_LE(password->size(), 29u);
            ASSERT_TRUE(is_printable(password->view()));
        }
    }
    // A decoder that refused everything would pass the checks in the loop, so a minimum of
    // successes is required too.
    EXPECT_GT(decoded, 200);
}

// An encoded text and what decoding it must give: the bytes it was made from, or nothing when
// it was spoiled on purpose.
struct EncodedCase {
    std::string text;
    std::optional<Bytes> expected;
};

constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

// A NUL byte counts as no digit, because the view's length leaves out the literal's terminator.
bool is_hex_digit(std::uint8_t c) { return kHexDigits.find(static_cast<char>(c)) != std::string_view::npos; }

// One hexadecimal digit of the value, in either case.
char hex_digit(Mutator& mutator, std::uint8_t value) {
    // Only the low four bits count, so a whole byte may be passed for its low half: 0xAB gives "b"
    // or "B".
    const char lower = "0123456789abcdef"[value & 0x0F];
    return mutator.pick(1) == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(lower))) : lower;
}

// Draws until the byte is no hexadecimal digit. The result may be any other byte, "%", "$" and NUL
// included.
std::uint8_t non_hex_byte(Mutator& mutator) {
    std::uint8_t c = mutator.byte();
    while (is_hex_digit(c)) {
        c = mutator.byte();
    }
    return c;
}

// "$"-hex of random bytes in mixed case; half of them spoiled in one of the ways that must be
// refused: no "$", an odd number of digits, or a character that is no hexadecimal digit.
EncodedCase dollar_hex_case(Mutator& mutator) {
    const Bytes bytes = mutator.random_bytes(16);
    std::string text = "$";
    for (std::uint8_t b : bytes) {
        // The high half goes first, so 0xAB is written as "ab" in some mix of cases.
        text.push_back(hex_digit(mutator, b >> 4));
        text.push_back(hex_digit(mutator, b));
    }
    if (mutator.pick(1) == 0) {
        return {text, bytes};
    }
    // For "$0a1b", five characters long, this is 1 to 5. Inserting at 5 is allowed, while erasing
    // and overwriting clamp to 4, the last digit.
    const std::size_t digit_at = 1 + mutator.pick(text.size() - 1);  // may be one past the end
    switch (mutator.pick(3)) {
        case 0:
            text.erase(0, 1);
            break;
        case 1: {
            const std::uint8_t first = mutator.byte();
            // A drawn "$" would leave the text valid, so it is swapped for "#".
            text[0] = first == '$' ? '#' : static_cast<char>(first);
            break;
        }
        case 2:
            // Removing or adding one digit both turn the even count odd. A bare "$" has no digit
            // to remove, so it can only gain one.
            if (text.size() > 1 && mutator.pick(1) == 0) {
                text.erase(std::min(digit_at, text.size() - 1), 1);
            } else {
                text.insert(digit_at, 1, hex_digit(mutator, static_cast<std::uint8_t>(mutator.pick(15))));
            }
            break;
        default:
            if (text.size() == 1) {
                // A bare "$" has nothing to overwrite. It gets two characters, so that the count
                // stays even and the bad character is the sole reason to refuse.
                text += "0";
                text.push_back(static_cast<char>(non_hex_byte(mutator)));
            } else {
                text[std::min(digit_at, text.size() - 1)] = static_cast<char>(non_hex_byte(mutator));
            }
            break;
    }
    return {text, std::nullopt};
}

// Random bytes with each byte bare or as a "%" escape in mixed case ("%" itself always escaped);
// half of them spoiled by a "%" that two hexadecimal digits do not follow.
EncodedCase percent_case(Mutator& mutator) {
    const Bytes bytes = mutator.random_bytes(24);
    // Each unit is one source byte, bare or escaped, so that a bad escape can later be put between
    // units without cutting a good one in two.
    std::vector<std::string> units;
    for (std::uint8_t b : bytes) {
        // A bare "%" would start an escape, so it is always escaped; of the other bytes, about two
        // in three stay bare.
        if (b != '%' && mutator.pick(2) != 0) {
            units.emplace_back(1, static_cast<char>(b));
        } else {
            units.push_back({'%', hex_digit(mutator, b >> 4), hex_digit(mutator, b)});
        }
    }
    std::optional<Bytes> expected = bytes;
    if (mutator.pick(1) == 0) {
        expected.reset();
        std::string bad = "%";
        if (mutator.pick(1) == 0) {
            bad.push_back(hex_digit(mutator, static_cast<std::uint8_t>(mutator.pick(15))));
        }
        const std::size_t at = mutator.pick(units.size());
        // Before another unit the bad escape must end in a byte that is no digit, or the next unit
        // could complete it: "%a" followed by a bare "b" would decode as 0xAB. At the very end it
        // may also just break off, as "%" or "%a".
        if (at < units.size() || mutator.pick(1) == 0) {
            bad.push_back(static_cast<char>(non_hex_byte(mutator)));
        }
        units.insert(units.begin() + static_cast<std::ptrdiff_t>(at), bad);
    }
    std::string text;
    for (const auto& unit : units) {
        text += unit;
    }
    return {text, expected};
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // The cast matters because tolower is undefined for negative values other than EOF, and
        // char may be signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

TEST(Robustness, ValueDecoders) {
    Mutator mutator(3);
    for (int i = 0; i < 20000; ++i) {
        const Bytes bytes = mutator.random_bytes(24);
        const std::string_view text = as_text(bytes);
        if (auto decoded = percent_decode(text)) {
            // An escape turns three characters into one byte and a bare character stays one, so
            // the result cannot grow.
            ASSERT_LE(decoded->size(), text.size());
        }
        if (auto decoded = decode_dollar_hex(text)) {
            // Encoding gives lower-case digits, so the input is folded before the two are
            // compared.
            ASSERT_EQ(encode_dollar_hex(*decoded), lower_case(text));
        }
    }
}

// Decodes 20000 generated cases and checks each against what it was made from. Both sides are
// checked on every run, not only when chance happens to decode.
template <class MakeCase, class Decode>
void check_generated_cases(std::uint32_t seed, MakeCase make_case, Decode decode) {
    Mutator mutator(seed);
    int decoded = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        const EncodedCase c = make_case(mutator);
        const std::optional<Bytes> result = decode(c.text);
        // A failed assertion returns from this helper alone, which is why the helper must return
        // void; the counts below are then not reached.
        ASSERT_EQ(result, c.expected) << "\"" << c.text << "\"";
        (result ? decoded : refused) += 1;
    }
    // About half of the 20000 cases are spoiled, so each count should be near 10000, and 5000
    // leaves a wide margin for chance.
    EXPECT_GT(decoded, 5000);
    EXPECT_GT(refused, 5000);
}

TEST(Robustness, DollarHexDecodesWhatWasEncodedAndRefusesWhatWasSpoiled) {
    check_generated_cases(5, dollar_hex_case, [](std::string_view text) { return decode_dollar_hex(text); });
}

TEST(Robustness, PercentDecodesWhatWasEncodedAndRefusesWhatWasSpoiled) {
    check_generated_cases(6, percent_case, [](std::string_view text) -> std::optional<Bytes> {
        auto result = percent_decode(text);
        if (!result) {
            return std::nullopt;
        }
        return Bytes(result->begin(), result->end());
    });
}

TEST(Robustness, EveryRequestParser) {
    using Parse = std::function<std::string(const Packet&)>;
    // The parsers return different types, so each is wrapped to return text: empty for accepted,
    // the error's text otherwise. An error with an empty text would therefore count as accepted.
    const auto erased = [](auto parse) -> Parse {
        return [parse](const Packet& packet) {
            auto result = parse(packet, kLobbyFieldLimits);
            return result ? std::string() : result.error().to_string();
        };
    };
    const Parse parsers[] = {
        erased(&DirRequest::parse),   erased(&AddrRequest::parse), erased(&SkeyRequest::parse),
        erased(&NewsRequest::parse),  erased(&SeleRequest::parse), erased(&AcctRequest::parse),
        erased(&AuthRequest::parse),  erased(&PersRequest::parse), erased(&SlstRequest::parse),
        erased(&HchkRequest::parse),  erased(&RentRequest::parse), erased(&UssvRequest::parse),
        erased(&FgetRequest::parse),  erased(&FuprRequest::parse), erased(&PingReply::parse),
        erased(&StatsRequest::parse), erased(&GpscRequest::parse), erased(&GqwkRequest::parse),
        erased(&GsetRequest::parse),  erased(&GdelRequest::parse), erased(&GseaCancel::parse),
        erased(&FupdRequest::parse),  erased(&FfluRequest::parse),
    };
    Mutator mutator(4);
    std::size_t accepted = 0;
    for (int i = 0; i < 6000; ++i) {
        const Packet packet = mutator.packet();
        // Each packet goes to all 23 parsers, whatever its tag, which makes 138000 calls in all.
        for (const auto& parse : parsers) {
            const std::string error = parse(packet);
            accepted += error.empty() ? 1 : 0;
        }
        // The accepted forms encode again without tripping an internal check.
        if (auto sele = SeleRequest::parse(packet)) {
            // The echoed pairs must still fit the limits they were parsed under.
            ASSERT_TRUE(Fields::parse(SeleReply{sele->pairs}.to_packet().body, kLobbyFieldLimits));
        }
        if (auto settings = UssvRequest::parse(packet)) {
            ASSERT_TRUE(UserSettings::parse(UsldReply{*settings}.to_packet().body));
        }
        if (auto news = NewsRequest::parse(packet); news && news->item) {
            // The reply must be buildable without any news, hence the nullopt.
            const NewsItemReply reply{*news->item, IpAddress{}, 1, std::nullopt};
            ASSERT_EQ(reply.to_packet().tag, Tag("news"));
        }
    }
    // The mutations stay close enough to the grammar to reach the value checks.
    EXPECT_GT(accepted, 1000u);
}

}  // namespace

/*
 * Checks the buddy parsers by turning each result into one line of text, so a table row pairs a
 * request body with either its parsed lists or its error text. Rows with two faults in one body
 * pin down which check speaks first, since that decides the error a client sees. The encoders are
 * checked against exact values and exact bytes, closing zero byte included. The tests share no
 * state; each builds its own packets.
 */
#include "lobby/friend_messages.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Appends the zero byte that ends a packet body. The code defaults to zero, the one value the
// parsers accept, so a test passes another only to see it refused.
Packet request(Tag tag, std::string_view text, Tag code = kZeroCode) {
    Packet packet{tag, code, {text.begin(), text.end()}};
    packet.body.push_back(0);
    return packet;
}

Fields fields_of(std::string_view text) {
    std::string body(text);
    body.push_back('\0');
    // A body that does not parse marks the test as failed without stopping it; the empty Fields
    // returned then reads as a body without keys.
    auto fields = Fields::parse(body, kLobbyFieldLimits);
    EXPECT_TRUE(fields) << text;
    return fields ? *fields : Fields{};
}

// Distinct names without a trailing comma, so count is also the number of parts a split gives: 3
// makes p0,p1,p2.
std::string comma_list(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + std::string("p") + std::to_string(i);
    }
    return text;
}

// The parsed lists as "[a b] [c]" or the error's text.
std::string outcome(const std::expected<std::vector<std::string>, MessageError>& result) {
    if (!result) {
        return result.error().to_string();
    }
    std::string text = "[";
    for (const auto& name : *result) {
        text += (text.size() == 1 ? "" : " ") + name;
    }
    return text + "]";
}

std::string outcome(const std::expected<FupdRequest, MessageError>& result) {
    if (!result) {
        return result.error().to_string();
    }
    if (const auto* set = std::get_if<FupdRequest::Set>(&result->form)) {
        // The plain vector converts to a successful expected, so the first overload writes it in
        // brackets.
        return "set " + outcome(set->names);
    }
    const auto& change = std::get<FupdRequest::Change>(result->form);
    return "add " + outcome(change.add) + " delete " + outcome(change.remove);
}

std::string outcome(const std::expected<FfluRequest, MessageError>& result) {
    if (!result) {
        return result.error().to_string();
    }
    // Joined in the order the lists are carried out, so a name stored in the wrong member shows up
    // in the wrong pair of brackets.
    return outcome(result->accept) + outcome(result->invite) + outcome(result->cancel) +
           outcome(result->block) + outcome(result->unblock);
}

struct Case {
    std::string body;
    std::string expected;
};

// An absent key and an empty value both give no names, but an empty part beside a comma is an
// error; a lone comma is two empty parts. The blank in Two Words survives because the quotes hold
// the value together.
TEST(FriendMessagesTest, NamesSplitsAtCommasAndRefusesBadParts) {
    const std::vector<Case> cases{
        {"TAG=F", "[]"},
        {"ADD=", "[]"},
        {"ADD=Ann", "[Ann]"},
        {"ADD=Ann,bob,Cy_3", "[Ann bob Cy_3]"},
        {"ADD=\"Ann\"", "[Ann]"},                // quoted as a whole value
        {"ADD=\"Ann,Two Words\"", "[Ann Two Words]"},
        {"ADD=Ann,,Bob", "invalid value in field ADD"},
        {"ADD=Ann,", "invalid value in field ADD"},
        {"ADD=,", "invalid value in field ADD"},
        {"ADD=Ann,B\xc3\xa9", "invalid value in field ADD"},
        {"ADD=" + comma_list(100), "ok"},
        {"ADD=" + comma_list(101), "invalid value in field ADD"},
    };
    for (const auto& c : cases) {
        auto result = names(fields_of(c.body), "ADD");
        // && binds tighter than ?:, so "ok" stands only for a row that expects it and did parse;
        // otherwise the names or the error text are compared.
        const std::string got = c.expected == "ok" && result ? "ok" : outcome(result);
        EXPECT_EQ(got, c.expected) << c.body;
    }
    // The "ok" row proves only success; this proves that none of the 100 names is lost.
    EXPECT_EQ(names(fields_of("ADD=" + comma_list(100)), "ADD")->size(), 100u);
}

// A missing or wrong TAG is reported before a clash of SET with ADD or DELETE, and ADD is read
// before DELETE. An empty DELETE still clashes with SET, because the key's presence counts. TAG=F
// alone is a change that changes nothing, unlike an empty SET, which wants an empty list.
TEST(FriendMessagesTest, FupdParsesEitherTheWholeListOrAChange) {
    const std::vector<Case> cases{
        {"TAG=F SET=Ann,Bob", "set [Ann Bob]"},
        {"TAG=F SET=", "set []"},
        {"TAG=F", "add [] delete []"},
        {"TAG=F ADD=Ann DELETE=Bob,Cy_", "add [Ann] delete [Bob Cy_]"},
        {"DELETE=Bob TAG=F", "add [] delete [Bob]"},
        {"TAG=F ADD=\"Ann\"", "add [Ann] delete []"},
        {"TAG=F SET=Ann ADD=Bob", "invalid value in field SET"},
        {"TAG=F SET=Ann DELETE=", "invalid value in field SET"},
        {"TAG=F SET=,, ADD=Bob", "invalid value in field SET"},
        {"TAG=F SET=,,", "invalid value in field SET"},
        {"TAG=G ADD=Ann", "invalid value in field TAG"},
        {"TAG=f", "invalid value in field TAG"},
        {"TAG=FF", "invalid value in field TAG"},
        {"TAG=", "invalid value in field TAG"},
        {"TAG=G SET=Ann ADD=Bob", "invalid value in field TAG"},
        {"ADD=Ann", "missing field TAG"},
        {"SET=Ann ADD=Bob", "missing field TAG"},
        {"TAG=F ADD=Ann,,Bob", "invalid value in field ADD"},
        {"TAG=F ADD=,x DELETE=,y", "invalid value in field ADD"},
        {"TAG=F ADD=Ann DELETE=Bob,", "invalid value in field DELETE"},
        {"TAG=F NAME=Ann", "unknown field NAME"},
        {"TAG=F add=Ann", "field 2 has an invalid key"},
        {"TAG", "field 1 has no '='"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(FupdRequest::parse(request(Tag("fupd"), c.body))), c.expected) << c.body;
    }
    // The body is valid here, so the nonzero code alone causes the refusal.
    EXPECT_EQ(outcome(FupdRequest::parse(request(Tag("fupd"), "TAG=F", Tag("abcd")))), "unexpected code abcd");
}

// Errors follow the fixed reading order, not the order in the body: with UBLK=,x ahead of ACPT=,y
// the error still names ACPT.
TEST(FriendMessagesTest, FfluParsesFiveListsInTheirOrder) {
    const std::vector<Case> cases{
        {"TAG=F", "[][][][][]"},
        {"UBLK=e BLCK=d CINV=c INV=b,b2 ACPT=a TAG=F", "[a][b b2][c][d][e]"},
        {"TAG=F UBLK=,x ACPT=,y", "invalid value in field ACPT"},
        {"TAG=F CINV=x,, BLCK=,", "invalid value in field CINV"},
        {"TAG=F INV=" + comma_list(101), "invalid value in field INV"},
        {"TAG=F UBLK=a,", "invalid value in field UBLK"},
        {"TAG=G ACPT=,", "invalid value in field TAG"},
        {"ACPT=Ann", "missing field TAG"},
        {"TAG=F ADD=Ann", "unknown field ADD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(FfluRequest::parse(request(Tag("fflu"), c.body))), c.expected) << c.body;
    }
}

// Bit 3 is worth 8, so 13 (8+4+1) without join gives 5, and 5 with join gives 13. The other bits
// pass through: 65535 without join is 65527.
TEST(FriendMessagesTest, StatusCodeTakesBitThreeFromTheJoinFlag) {
    struct Code {
        Presence presence;
        std::uint32_t expected;
    };
    const std::vector<Code> cases{
        {{0, false}, 0},    {{0, true}, 8},         {{5, true}, 13},        {{8, false}, 0},
        {{13, false}, 5},   {{13, true}, 13},       {{65535, false}, 65527}, {{65535, true}, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_code(c.presence), c.expected) << c.presence.presence << " " << c.presence.join;
    }
}

TEST(FriendMessagesTest, EntryListJoinsNamesAndCodes) {
    EXPECT_EQ(entry_list({}), "");
    const std::vector<FriendEntry> two{{"Ann", 8}, {"Zed", 0}};
    EXPECT_EQ(entry_list(two), "Ann,8,Zed,0");
    // The largest 32-bit unsigned code must not come out as a negative number.
    const std::vector<FriendEntry> big{{"Max", 4294967295u}};
    EXPECT_EQ(entry_list(big), "Max,4294967295");
    for (const char* bad : {"A,b", "A b", "A\"b"}) {
        const std::vector<FriendEntry> entries{{bad, 0}};
        try {
            entry_list(entries);
            ADD_FAILURE() << bad;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "account names have no separators");
        }
    }
}

TEST(FriendMessagesTest, ReplyAndPushPackets) {
    const Packet empty = FriendListReply{}.to_packet();
    EXPECT_EQ(empty.tag, Tag("fget"));
    EXPECT_EQ(empty.code, kZeroCode);
    // The length is spelled out because a view made from the literal alone would stop before the
    // zero byte; F, =, newline and zero make 4.
    EXPECT_EQ(empty.body_text(), std::string_view("F=\n\0", 4));

    const Packet list = FriendListReply{{{"Ann", 8}, {"Zed", 16}}}.to_packet();
    EXPECT_EQ(list.body_text(), std::string_view("F=Ann,8,Zed,16\n\0", 16));

    const Packet refresh = PresencePush::refresh_push().to_packet();
    EXPECT_EQ(refresh.tag, Tag("+fup"));
    EXPECT_EQ(refresh.code, kZeroCode);
    // PRES is present even without entries, and FLUP comes before it.
    EXPECT_EQ(refresh.body_text(), std::string_view("FLUP=1\nPRES=\n\0", 14));

    const Packet presence = PresencePush::presence_push({"Ann", 13}).to_packet();
    EXPECT_EQ(presence.body_text(), std::string_view("FLUP=0\nPRES=Ann,13\n\0", 20));
}

}  // namespace

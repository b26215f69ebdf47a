// Friends in the running lobby: a presence set by one player reaches a friend's connection on its
// own, the end of a connection shows friends the code 0, and friendships made in the lobby.
// Servers on 127.0.6.60 to 127.0.6.69.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "support/lobby_server.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items items_of(const Packet& packet) {
    Items items;
    if (auto fields = fields_of(packet)) {
        for (const auto& item : fields->items()) {
            items.emplace_back(item.key, item.value);
        }
    }
    return items;
}

Items presence(std::string_view entries) { return Items{{"FLUP", "0"}, {"PRES", std::string(entries)}}; }
const Items kRefresh{{"FLUP", "1"}, {"PRES", ""}};

class FriendProgram : public LobbyProgramTest {};

TEST_F(FriendProgram, APresenceReachesTheFriendWithoutAskingAndTheEndOfAConnectionShowsZero) {
    // User IDs 1 and 2 are friends before the server starts.
    start(60, {{"Rally_Ann", "rally-ann-secret-60"}, {"Rally_Bo", "rally-bo-secret-61"}}, "friend 1 2\n");
    ASSERT_TRUE(started());
    ASSERT_EQ(seeded_id(0), 1u);
    auto ann = enter("Rally_Ann", "rally-ann-secret-60");
    auto bo = enter("Rally_Bo", "rally-bo-secret-61");
    ASSERT_TRUE(ann && bo);

    // Signing on tells no friend: Bo's list shows Ann without a presence.
    const auto list = bo->client.request(Tag("fget"), Fields().with("TAG", "F"));
    ASSERT_TRUE(list) << bo->client.end_reason();
    EXPECT_EQ(items_of(*list), (Items{{"F", "Rally_Ann,0"}}));
    EXPECT_FALSE(bo->client.receive(200ms));

    // Presence 5 with the join flag is code 13; Bo sends nothing and still gets it, in time.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(ann->client.send(Tag("fupr"), Fields().with("PRES", "5").with("JOIN", "1")));
    const auto push = bo->client.receive(10s);
    const auto delay = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(push) << bo->client.end_reason();
    EXPECT_EQ(push->tag.to_string(), "+fup");
    EXPECT_EQ(items_of(*push), presence("Rally_Ann,13"));
    // Well before Bo's connection would wake for its 20-second keepalive, however busy the
    // machine.
    EXPECT_LT(delay, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
    const auto reply = ann->client.receive(Tag("fupr"));
    ASSERT_TRUE(reply) << ann->client.end_reason();
    EXPECT_TRUE(reply->code.is_zero());
    EXPECT_EQ(reply->body_text(), std::string_view("\0", 1));

    // The same presence again is answered but announces nothing.
    const auto again = ann->client.request(Tag("fupr"), Fields().with("PRES", "5").with("JOIN", "1"));
    ASSERT_TRUE(again && again->code.is_zero());
    EXPECT_FALSE(bo->client.receive(300ms));

    // Now Bo's list comes with Ann's presence.
    ASSERT_TRUE(bo->client.send(Tag("fget"), Fields().with("TAG", "F")));
    const auto listed = bo->client.receive();
    const auto presences = bo->client.receive();
    ASSERT_TRUE(listed && presences) << bo->client.end_reason();
    EXPECT_EQ(listed->tag.to_string(), "fget");
    EXPECT_EQ(items_of(*listed), (Items{{"F", "Rally_Ann,0"}}));
    EXPECT_EQ(presences->tag.to_string(), "+fup");
    EXPECT_EQ(items_of(*presences), presence("Rally_Ann,13"));

    // Ann's connection ends: Bo sees the code 0.
    ann->client.close();
    const auto gone = bo->client.receive(Tag("+fup"), 2s);
    ASSERT_TRUE(gone) << bo->client.end_reason();
    EXPECT_EQ(items_of(*gone), presence("Rally_Ann,0"));
}

TEST_F(FriendProgram, FriendshipsMadeInTheLobbyCarryPresences) {
    start(61, {{"Cid_Corner", "cid-corner-secret-62"}, {"Dan_Apex", "dan-apex-secret-63"}});
    ASSERT_TRUE(started());
    auto cid = enter("Cid_Corner", "cid-corner-secret-62");
    auto dan = enter("Dan_Apex", "dan-apex-secret-63");
    ASSERT_TRUE(cid && dan);

    // A request: Dan's list changed; Cid's too.
    const auto asked = cid->client.request(Tag("fupd"), Fields().with("TAG", "F").with("ADD", "dan_apex"));
    ASSERT_TRUE(asked) << cid->client.end_reason();
    EXPECT_TRUE(asked->code.is_zero()) << asked->code.to_string();
    const auto dan_refresh = dan->client.receive(Tag("+fup"), 2s);
    ASSERT_TRUE(dan_refresh);
    EXPECT_EQ(items_of(*dan_refresh), kRefresh);
    const auto listed = dan->client.request(Tag("fget"), Fields().with("TAG", "F"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(items_of(*listed), (Items{{"F", "Cid_Corner,1"}}));  // they asked me

    // An unknown name changes nothing.
    const auto unknown = cid->client.request(Tag("fupd"), Fields().with("TAG", "F").with("ADD", "Nobody_Such"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code.to_string(), "miss");

    // Accepting makes them friends; both get presence pushes from then on.
    const auto accepted = dan->client.request(Tag("fflu"), Fields().with("TAG", "F").with("ACPT", "Cid_Corner"));
    ASSERT_TRUE(accepted) << dan->client.end_reason();
    EXPECT_TRUE(accepted->code.is_zero()) << accepted->code.to_string();
    ASSERT_TRUE(cid->client.send(Tag("fupr"), Fields().with("PRES", "3")));
    // What the acceptance brought (a list refresh, Cid's presence until now) may still be on its
    // way, however late; then comes the new presence.
    const std::vector<Items> brought_by_acceptance = {kRefresh, presence("Cid_Corner,0")};
    std::optional<Packet> push;
    do {
        push = dan->client.receive(Tag("+fup"), 10s);
    } while (push && std::ranges::find(brought_by_acceptance, items_of(*push)) != brought_by_acceptance.end());
    ASSERT_TRUE(push) << dan->client.end_reason();
    EXPECT_EQ(items_of(*push), presence("Cid_Corner,3"));
    EXPECT_EQ(read_file(dir() / "friends.txt"), fmt::format("friend {} {}\n", cid->id, dan->id));

    // Inviting someone who is not a friend is refused.
    const auto invite = dan->client.request(Tag("fflu"), Fields().with("TAG", "F").with("INV", "Dan_Apex"));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->code.to_string(), "invp");
}

}  // namespace

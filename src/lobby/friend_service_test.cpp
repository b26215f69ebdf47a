/*
 * Runs the friends service against real account and friend stores kept in temporary files, and
 * checks three things for a request: the reply, the calls made on the friend store, and the pushes
 * left in the players' mailboxes. Packets are rendered as short texts, so one comparison covers
 * tag, code, fields and order. Tests seed relations directly in the underlying store, bypassing
 * the recorder that the service writes through. They then drain the mailboxes, act through the
 * service and compare what was recorded. Accounts are shared by the suite, while the friends file,
 * activity, mailboxes and service are new for each test.
 */
#include "lobby/friend_service.hpp"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "private_file.hpp"

namespace {

namespace fs = std::filesystem;

// `mkdtemp` replaces the X's inside the buffer it is given, so the path is first built as a
// mutable string, which afterwards holds the real name. An empty path means that the directory
// could not be created.
fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", stem)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// Builds a request as the session would hand it on: code zero, and the text as body. A string_view
// carries no terminator of its own, so the closing zero byte is appended here.
Packet request(Tag tag, std::string_view text) {
    Packet packet{tag, kZeroCode, {text.begin(), text.end()}};
    packet.body.push_back(0);
    return packet;
}

// "tag[ code] KEY=VALUE ...", the code only when it is not zero.
std::string describe(const Packet& packet) {
    std::string text = packet.tag.to_string();
    if (!packet.code.is_zero()) {
        text += " " + packet.code.to_string();
    }
    // A body that does not parse becomes a visible marker in the text, so the comparison fails
    // with a readable difference instead of dereferencing a missing result.
    auto fields = Fields::parse(packet.body, kLobbyFieldLimits);
    if (!fields) {
        return text + " (bad body)";
    }
    for (const auto& item : fields->items()) {
        text += fmt::format(" {}={}", item.key, item.value);
    }
    return text;
}

// Keeps the packet order, so tests that compare whole lists also check the sequence of the pushes.
std::vector<std::string> describe(const std::vector<Packet>& packets) {
    std::vector<std::string> texts;
    for (const auto& packet : packets) {
        texts.push_back(describe(packet));
    }
    return texts;
}

// The push that makes a client fetch its list again, as `describe` prints it. PRES is present but
// empty, hence nothing after the last equals sign.
const std::string kRefresh = "+fup FLUP=1 PRES=";
// The push that shows one player's presence. The code is the one on the wire, with the join flag
// already merged in: a presence of 5 that can be joined is expected as 13, and as 5 otherwise.
std::string presence_of(std::string_view name, std::uint32_t code) {
    return fmt::format("+fup FLUP=0 PRES={},{}", name, code);
}
using Texts = std::vector<std::string>;

// The store under test, with every change it is asked for written down in order.
class RecordingFriends final : public FriendStore {
public:
    explicit RecordingFriends(std::shared_ptr<MemoryFriends> store) : store_(std::move(store)) {}

    // Reads are passed on without a note, so `calls` stays empty as long as the service only looks
    // things up.
    std::vector<LinkedUser> list(UserId me) const override { return store_->list(me); }
    Standing standing(UserId me, UserId them) const override { return store_->standing(me, them); }
    std::expected<RequestOutcome, FriendError> request(UserId me, UserId them) override {
        // Noted before the call is passed on, so a change that the store refuses is listed too.
        // Adding oneself leaves "request 1 1", for example.
        note("request", me, them);
        return store_->request(me, them);
    }
    std::expected<bool, FriendError> accept(UserId me, UserId them) override {
        note("accept", me, them);
        return store_->accept(me, them);
    }
    std::expected<bool, FriendError> remove(UserId me, UserId them) override {
        note("remove", me, them);
        return store_->remove(me, them);
    }
    std::expected<void, FriendError> block(UserId me, UserId them) override {
        note("block", me, them);
        return store_->block(me, them);
    }
    std::expected<bool, FriendError> unblock(UserId me, UserId them) override {
        note("unblock", me, them);
        return store_->unblock(me, them);
    }

    // One text per requested change, the acting user first: "remove 1 3" is Max removing Cyr.
    // Tests clear it when their own earlier requests must not count.
    Texts calls;

private:
    void note(std::string_view what, UserId me, UserId them) { calls.push_back(fmt::format("{} {} {}", what, me, them)); }
    std::shared_ptr<MemoryFriends> store_;
};

// Writes each call down as a text, such as "in 1 Max [2,8]" for a sign-in with the friends 2 and
// 8, or "off 1" for a sign-off.
class RecordingObserver final : public PresenceObserver {
public:
    void signed_in(UserId user, const AccountName& name, const std::vector<UserId>& friends) override {
        std::vector<std::uint32_t> ids;
        for (const UserId id : friends) {
            ids.push_back(id.value);
        }
        events.push_back(fmt::format("in {} {} [{}]", user, name, fmt::join(ids, ",")));
    }
    void signed_off(UserId user) override { events.push_back(fmt::format("off {}", user)); }

    Texts events;
};

// The accounts are only read by the service, so the suite shares them (each one costs a hash).
// User IDs follow the order of creation; the names are deliberately not in that order.
const std::vector<std::string> kNames{"Max", "Zed", "Cyr", "bob", "Ann", "Eve", "Gus", "Hal"};

// The world the tests share: Max is 1, Zed 2, Cyr 3, bob 4, Ann 5, Eve 6, Gus 7 and Hal 8, and Max
// is the usual requester. Expected calls use these IDs, so changing the order of `kNames` breaks
// them.
class FriendServiceTest : public ::testing::Test {
protected:
    // Creates the accounts once, with very low hash costs to keep the suite quick. If opening
    // fails, the assertion leaves this function before `accounts` is set, which `SetUp` then
    // notices.
    static void SetUpTestSuite() {
        accounts_dir = make_temp_dir("friend-service-accounts");
        auto opened = MemoryAccounts::open(accounts_dir / "accounts.txt", std::make_unique<OsEntropy>(),
                                           Argon2Cost{8, 1, 1});
        ASSERT_TRUE(opened) << opened.error();
        accounts = *opened;
        for (const auto& name : kNames) {
            auto created = accounts->create(*AccountName::parse(name), "password1");
            ASSERT_TRUE(created) << created.error().to_string();
        }
    }
    static void TearDownTestSuite() {
        // Drops the suite's reference to the account store before its directory is deleted.
        accounts.reset();
        fs::remove_all(accounts_dir);
    }

    void SetUp() override {
        // Stops the test here when the suite's accounts could not be opened; `id` would otherwise
        // dereference a null pointer.
        ASSERT_TRUE(accounts);
        dir = make_temp_dir("friend-service");
        friends_path = dir / "friends.txt";
        auto opened = MemoryFriends::open(friends_path);
        ASSERT_TRUE(opened) << opened.error();
        memory = *opened;
        // The recorder wraps the same store that `memory` points to. Relations seeded through
        // `memory` are therefore visible to the service but appear neither in `calls` nor as
        // pushes.
        store = std::make_shared<RecordingFriends>(memory);
        service.emplace(accounts, store, activity, mailboxes);
        // Opens a mailbox for each account, including players a test expects to hear nothing, so
        // an empty list from `pushes` means that nothing was posted rather than that nobody was
        // listening.
        for (const auto& name : kNames) {
            boxes.emplace(name, mailboxes->open(id(name)));
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    // Dereferences both the parsed name and the account found without a check, so it may be called
    // only with names that have an account.
    static UserId id(std::string_view name) { return accounts->find_by_name(*AccountName::parse(name))->id; }

    // What the named player's connection would write out now.
    Texts pushes(const std::string& name) { return describe(boxes.at(name).take()); }
    // Throws away what was pushed so far, so that later expectations cover only the action under
    // test.
    void drain() {
        for (auto& [name, box] : boxes) {
            box.take();
        }
    }

    // The packets the service answers Max's request with, or the rejection.
    Texts ask(Tag tag, std::string_view body, std::string_view who = "Max") {
        // Goes through `handle` rather than the typed methods, so parsing and the choice of
        // operation by tag are exercised as well.
        auto answered = service->handle(id(who), request(tag, body));
        if (!answered) {
            return {"rejected: " + answered.error().to_string()};
        }
        return describe(*answered);
    }

    // `a` is the one who asks and `b` the one who accepts, which matters where a test tells the
    // two directions apart. A failed assertion leaves only this helper; the calling test carries
    // on.
    void befriend(std::string_view a, std::string_view b) {
        ASSERT_EQ(memory->request(id(a), id(b)), RequestOutcome::Sent);
        ASSERT_EQ(memory->accept(id(b), id(a)), true);
    }
    void ask_friend(std::string_view a, std::string_view b) {
        ASSERT_EQ(memory->request(id(a), id(b)), RequestOutcome::Sent);
    }
    void block(std::string_view a, std::string_view b) { ASSERT_TRUE(memory->block(id(a), id(b))); }

    // Every later write of the friends file fails: its temporary file cannot be opened while a
    // directory stands in its place.
    void break_writes() { fs::create_directory(temporary_path(friends_path)); }

    static inline fs::path accounts_dir;
    static inline std::shared_ptr<MemoryAccounts> accounts;

    fs::path dir;
    fs::path friends_path;
    // The store beneath the recorder, for seeding relations and for looking at the result.
    std::shared_ptr<MemoryFriends> memory;
    std::shared_ptr<RecordingFriends> store;
    std::shared_ptr<FriendActivity> activity = std::make_shared<FriendActivity>();
    std::shared_ptr<Mailboxes> mailboxes = std::make_shared<Mailboxes>();
    std::optional<FriendService> service;
    std::map<std::string, Mailbox> boxes;
};

// ---------------------------------------------------------------------------------------------
// "fget"

TEST_F(FriendServiceTest, ListWithoutRelationsIsEmptyAndHasNoPresences) {
    // The reply stands alone: with no online friend there is no presence push, not even an empty
    // one.
    EXPECT_EQ(ask(Tag("fget"), "TAG=F"), Texts{"fget F="});
}

TEST_F(FriendServiceTest, ListGivesRelationFlagsThenTheOnlineFriends) {
    befriend("Max", "Zed");  // 2: friend I invited
    ask_friend("Max", "Cyr");  // 3: I asked
    ask_friend("bob", "Max");  // 4: asked me
    befriend("Ann", "Max");  // 5: friend who invited me
    block("Max", "Eve");  // 6: I block
    block("Gus", "Max");  // 7: blocks me only: not listed
    befriend("Hal", "Max");  // 8: friend, offline
    activity->invite(id("Max"), id("Zed"));
    activity->invite(id("Ann"), id("Max"));
    activity->set_presence(id("Zed"), 5, true);
    activity->set_presence(id("Ann"), 8, false);  // code 0, yet online
    activity->set_presence(id("Cyr"), 3, false);  // not a friend: no presence
    activity->set_presence(id("Eve"), 3, false);  // blocked: no presence
    activity->set_presence(id("Gus"), 3, false);

    EXPECT_EQ(ask(Tag("fget"), "TAG=F"),
              (Texts{"fget F=Zed,4,Cyr,2,bob,1,Ann,8,Eve,16,Hal,0", "+fup FLUP=0 PRES=Zed,13,Ann,0"}));
    // The presences are part of the returned packets and do not travel through Max's mailbox.
    EXPECT_EQ(pushes("Max"), Texts{});
    EXPECT_EQ(store->calls, Texts{});
}

TEST_F(FriendServiceTest, ListCombinesFlagsOfOnePlayer) {
    // Gus asked me and I block him: the request stays hidden from me, only the block shows.
    ask_friend("Gus", "Max");
    block("Max", "Gus");
    // Invitations both ways with a friend.
    befriend("Max", "Zed");
    activity->invite(id("Max"), id("Zed"));
    activity->invite(id("Zed"), id("Max"));
    EXPECT_EQ(ask(Tag("fget"), "TAG=F"), Texts{"fget F=Zed,12,Gus,16"});
}

// ---------------------------------------------------------------------------------------------
// "fupd"

TEST_F(FriendServiceTest, SetAsksAndRemovesInAscendingIdThenRefreshesOnce) {
    befriend("Max", "bob");   // 4: stays
    befriend("Max", "Eve");   // 6: goes
    befriend("Cyr", "Max");   // 3: goes
    ask_friend("Max", "Gus");  // 7: my pending request goes
    ask_friend("Hal", "Max");  // 8: their request to me is not mine to drop
    drain();
    store->calls.clear();

    // SET gives the whole wanted list, here the IDs 5, 4 and 2. Compared with the present
    // relations, 2 and 5 are missing and get requests, 4 is already a friend and is left alone,
    // and 3, 6 and 7 are dropped. Hal (8) is not named either, but his request to me stays. The
    // requests run before the removals, each group in ascending ID whatever the order of the
    // names.
    EXPECT_EQ(ask(Tag("fupd"), "TAG=F SET=Ann,bob,Zed"), Texts{"fupd"});
    EXPECT_EQ(store->calls, (Texts{"request 1 2", "request 1 5", "remove 1 3", "remove 1 6", "remove 1 7"}));
    // Five changes give Max a single refresh, sent once the whole request has succeeded, while
    // each player affected gets one of their own.
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
    for (const char* told : {"Zed", "Ann", "Cyr", "Eve", "Gus"}) {
        EXPECT_EQ(pushes(told), Texts{kRefresh}) << told;
    }
    EXPECT_EQ(pushes("bob"), Texts{});
    EXPECT_EQ(pushes("Hal"), Texts{});
    EXPECT_EQ(ask(Tag("fget"), "TAG=F"), Texts{"fget F=Zed,2,bob,0,Ann,2,Hal,1"});
}

TEST_F(FriendServiceTest, SetNamingSomeoneWhoAskedMakesFriendsAndShowsBothPresences) {
    ask_friend("Zed", "Max");
    activity->set_presence(id("Zed"), 5, true);
    drain();
    // The lower-case name still finds Zed's account. Since he had already asked, naming him
    // completes the friendship instead of sending a second request.
    EXPECT_EQ(ask(Tag("fupd"), "TAG=F SET=zed"), Texts{"fupd"});
    // The first two pushes come from the new friendship, the last refresh from the end of the
    // successful request. Zed has no such closing refresh, and he is shown Max with code 0
    // although Max has set no presence.
    EXPECT_EQ(pushes("Max"), (Texts{kRefresh, presence_of("Zed", 13), kRefresh}));
    EXPECT_EQ(pushes("Zed"), (Texts{kRefresh, presence_of("Max", 0)}));
}

TEST_F(FriendServiceTest, ChangeAsksThenRemovesInTheRequestsOrder) {
    befriend("Max", "Cyr");
    befriend("Max", "bob");
    activity->invite(id("Max"), id("Cyr"));
    store->calls.clear();
    drain();
    // ADD and DELETE keep the order in which the names were written, so Ann (5) is asked before
    // Zed (2), unlike SET, which goes by ID.
    EXPECT_EQ(ask(Tag("fupd"), "TAG=F ADD=Ann,Zed DELETE=bob,Cyr"), Texts{"fupd"});
    EXPECT_EQ(store->calls, (Texts{"request 1 5", "request 1 2", "remove 1 4", "remove 1 3"}));
    // Removing a friend also cancels the open invitation; Cyr still gets one refresh for both.
    EXPECT_FALSE(activity->invited(id("Max"), id("Cyr")));
    for (const char* told : {"Ann", "Zed", "bob", "Cyr"}) {
        EXPECT_EQ(pushes(told), Texts{kRefresh}) << told;
    }
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
}

TEST_F(FriendServiceTest, AnUnknownNameChangesNothing) {
    befriend("Max", "Cyr");
    drain();
    store->calls.clear();
    // The bad name stands behind good ones, or in a later list. The names of all lists must
    // therefore be resolved before the first change is made, or Zed would already have been asked.
    for (const char* body : {"TAG=F ADD=Zed,Nobody", "TAG=F ADD=Zed,x", "TAG=F ADD=Zed DELETE=Cyr,Nobody",
                             "TAG=F SET=Zed,Nobody"}) {
        EXPECT_EQ(ask(Tag("fupd"), body), Texts{"fupd miss"}) << body;
    }
    for (const char* body : {"TAG=F ACPT=Zed INV=Cyr BLCK=Nobody", "TAG=F UBLK=admin", "TAG=F CINV=Cyr,Nobody"}) {
        EXPECT_EQ(ask(Tag("fflu"), body), Texts{"fflu miss"}) << body;
    }
    EXPECT_EQ(store->calls, Texts{});
    EXPECT_FALSE(activity->invited(id("Max"), id("Cyr")));
    for (const auto& name : kNames) {
        EXPECT_EQ(pushes(name), Texts{}) << name;
    }
}

TEST_F(FriendServiceTest, AStoreRefusalKeepsEarlierChanges) {
    drain();
    // Max names himself in the middle. The request to Zed is already stored and stays, the store
    // refuses the one to Max, and Ann is never reached: a refusal stops the work but rolls nothing
    // back.
    EXPECT_EQ(ask(Tag("fupd"), "TAG=F ADD=Zed,Max,Ann"), Texts{"fupd invp"});
    EXPECT_EQ(store->calls, (Texts{"request 1 2", "request 1 1"}));
    EXPECT_TRUE(memory->standing(id("Max"), id("Zed")).request_sent);
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
    EXPECT_EQ(pushes("Max"), Texts{});  // no refresh after a refusal
}

TEST_F(FriendServiceTest, AStoreErrorAnswersInvpAndWritesItsBareMessage) {
    break_writes();
    // What the store says when it cannot write, learnt from a second store on the same file.
    auto twin = MemoryFriends::open(friends_path);
    ASSERT_TRUE(twin);
    const auto failure = (*twin)->request(id("Ann"), id("bob"));
    ASSERT_FALSE(failure);
    ASSERT_EQ(failure.error().kind, FriendError::Kind::Internal);
    // `rfind` with position 0 can match only at the start, so this checks the prefix. It makes
    // sure that the failure comes from the blocked temporary file and not from some other cause.
    ASSERT_EQ(failure.error().message.rfind(temporary_path(friends_path).string() + ": ", 0), 0u) << failure.error().message;

    testing::internal::CaptureStderr();
    const Texts fupd = ask(Tag("fupd"), "TAG=F ADD=Zed");
    const Texts fflu = ask(Tag("fflu"), "TAG=F BLCK=Cyr");
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fupd, Texts{"fupd invp"});
    EXPECT_EQ(fflu, Texts{"fflu invp"});
    // Each of the two failed requests writes one line holding just the store's message, with no
    // prefix. The client learns no more than "invp".
    EXPECT_EQ(logged, failure.error().message + "\n" + failure.error().message + "\n");
    // A change that could not be written is not kept in memory either.
    EXPECT_EQ(memory->len(), 0u);
    EXPECT_EQ(pushes("Zed"), Texts{});
    EXPECT_EQ(pushes("Max"), Texts{});
}

// ---------------------------------------------------------------------------------------------
// "fflu"

TEST_F(FriendServiceTest, AcceptTakesUpAGameInvitation) {
    befriend("Max", "Zed");
    activity->invite(id("Zed"), id("Max"));
    drain();
    // ACPT serves both game invitations and friend requests. Zed is already a friend, so here it
    // takes up his invitation: the invitation is closed and both sides are refreshed.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F ACPT=Zed"), Texts{"fflu"});
    EXPECT_FALSE(activity->invited(id("Zed"), id("Max")));
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
}

TEST_F(FriendServiceTest, AcceptOfARequestMakesFriendsAndShowsBothPresences) {
    ask_friend("bob", "Max");
    activity->set_presence(id("Max"), 1, false);
    drain();
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F ACPT=bob"), Texts{"fflu"});
    EXPECT_TRUE(memory->standing(id("Max"), id("bob")).friends);
    // As with SET, the two pushes of the new friendship come first and the closing refresh of the
    // request last.
    EXPECT_EQ(pushes("Max"), (Texts{kRefresh, presence_of("bob", 0), kRefresh}));
    EXPECT_EQ(pushes("bob"), (Texts{kRefresh, presence_of("Max", 1)}));
}

TEST_F(FriendServiceTest, AcceptWithNothingToAcceptChangesNothing) {
    drain();
    // Accepting where nothing is open counts as success, so Max still gets the closing refresh,
    // while Zed, for whom nothing changed, hears nothing.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F ACPT=Zed"), Texts{"fflu"});
    EXPECT_EQ(pushes("Zed"), Texts{});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
}

TEST_F(FriendServiceTest, InviteCancelBlockAndUnblockInTheirOrder) {
    befriend("Max", "Zed");
    befriend("Max", "Cyr");
    befriend("Max", "bob");
    activity->invite(id("bob"), id("Max"));
    drain();
    store->calls.clear();
    // The fields are deliberately written in reverse. The service works in its own order, INV,
    // CINV, BLCK, then UBLK; if it followed the text, Cyr's invitation would be cancelled before
    // it existed and would remain open.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F UBLK=Eve BLCK=bob CINV=Cyr INV=Zed,Cyr"), Texts{"fflu"});
    // Cyr was invited and then the invitation was cancelled, in the same request.
    EXPECT_TRUE(activity->invited(id("Max"), id("Zed")));
    EXPECT_FALSE(activity->invited(id("Max"), id("Cyr")));
    EXPECT_FALSE(activity->invited(id("bob"), id("Max")));
    EXPECT_EQ(store->calls, (Texts{"block 1 4", "unblock 1 6"}));
    EXPECT_TRUE(memory->standing(id("Max"), id("bob")).blocking);
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
    // One refresh for the invitation and one for its cancelling. Changes to the same player are
    // not merged.
    EXPECT_EQ(pushes("Cyr"), (Texts{kRefresh, kRefresh}));
    // Blocking bob also cancels his invitation to Max, yet he is refreshed once. Eve, above all
    // not blocked before, costs a store call but no push.
    EXPECT_EQ(pushes("bob"), Texts{kRefresh});
    EXPECT_EQ(pushes("Eve"), Texts{});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});

    // Inviting again opens nothing new and tells nobody.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F INV=Zed"), Texts{"fflu"});
    EXPECT_EQ(pushes("Zed"), Texts{});
}

TEST_F(FriendServiceTest, InvitingANonFriendOrBlockingOneselfIsRefusedKeepingEarlierChanges) {
    ask_friend("bob", "Max");
    befriend("Max", "Zed");
    drain();
    // ACPT runs before INV, so bob becomes a friend and Zed is invited before Cyr, who is no
    // friend, stops the request.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F ACPT=bob INV=Zed,Cyr,Hal"), Texts{"fflu invp"});
    EXPECT_TRUE(memory->standing(id("Max"), id("bob")).friends);
    EXPECT_TRUE(activity->invited(id("Max"), id("Zed")));
    EXPECT_FALSE(activity->invited(id("Max"), id("Cyr")));
    EXPECT_FALSE(activity->invited(id("Max"), id("Hal")));
    EXPECT_EQ(pushes("Max"), (Texts{kRefresh, presence_of("bob", 0)}));  // none after the refusal
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
    EXPECT_EQ(pushes("Cyr"), Texts{});

    // A request pending is no friendship either.
    ask_friend("Max", "Cyr");
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F INV=Cyr"), Texts{"fflu invp"});

    store->calls.clear();
    // "max" resolves to the requester himself, and the service refuses that before asking the
    // store: the recorded calls show no "block 1 1", whereas adding oneself does reach the store.
    // Eve stays blocked and Gus is not reached.
    EXPECT_EQ(ask(Tag("fflu"), "TAG=F BLCK=Eve,max,Gus"), Texts{"fflu invp"});
    EXPECT_EQ(store->calls, Texts{"block 1 6"});
    EXPECT_TRUE(memory->standing(id("Max"), id("Eve")).blocking);
    EXPECT_FALSE(memory->standing(id("Max"), id("Gus")).blocking);
}

// ---------------------------------------------------------------------------------------------
// "fupr", sign-on and sign-off

TEST_F(FriendServiceTest, TheSamePresenceTwiceIsAnnouncedOnce) {
    befriend("Max", "Zed");
    befriend("Max", "Ann");
    ask_friend("Max", "Cyr");
    block("Ann", "Max");  // ends that friendship: Ann hears nothing
    drain();
    EXPECT_EQ(ask(Tag("fupr"), "PRES=5 JOIN=1"), Texts{"fupr"});
    EXPECT_EQ(ask(Tag("fupr"), "PRES=5 JOIN=1"), Texts{"fupr"});
    EXPECT_EQ(ask(Tag("fupr"), "PRES=5"), Texts{"fupr"});
    // Three requests give two pushes. The second equals the stored presence and is silent; the
    // third leaves out JOIN, which reads as not joinable, so the presence changes and 13 becomes
    // 5.
    EXPECT_EQ(pushes("Zed"), (Texts{presence_of("Max", 13), presence_of("Max", 5)}));
    EXPECT_EQ(pushes("Cyr"), Texts{});
    EXPECT_EQ(pushes("Ann"), Texts{});
    EXPECT_EQ(pushes("Max"), Texts{});
    EXPECT_EQ(activity->presence(id("Max")), (Presence{5, false}));
}

TEST_F(FriendServiceTest, SignOffRefreshesEachInvitedPlayerAndShowsCodeZero) {
    befriend("Max", "Zed");
    befriend("Max", "Cyr");
    ask_friend("Max", "bob");
    activity->invite(id("Max"), id("Zed"));
    activity->invite(id("Zed"), id("Max"));
    activity->invite(id("Max"), id("Cyr"));
    activity->set_presence(id("Max"), 4, false);
    drain();

    auto observer = std::make_shared<RecordingObserver>();
    // The observed service is a temporary copy, but it shares the activity and the mailboxes with
    // the fixture, so its pushes arrive in the same boxes.
    service->with_observer(observer).sign_off(id("Max"));

    EXPECT_EQ(observer->events, Texts{"off 1"});
    // Invitations were open in both directions, and each one refreshes Zed separately before code
    // 0 is shown. bob, with only a pending request, gets neither.
    EXPECT_EQ(pushes("Zed"), (Texts{kRefresh, kRefresh, presence_of("Max", 0)}));
    EXPECT_EQ(pushes("Cyr"), (Texts{kRefresh, presence_of("Max", 0)}));
    EXPECT_EQ(pushes("bob"), Texts{});
    EXPECT_EQ(activity->presence(id("Max")), Presence{});
    EXPECT_FALSE(activity->invited(id("Zed"), id("Max")));
}

TEST_F(FriendServiceTest, SignOffWithoutPresenceShowsNothing) {
    befriend("Max", "Zed");
    activity->set_presence(id("Max"), 0, true);  // joinable but not online
    activity->invite(id("Zed"), id("Max"));
    drain();
    service->sign_off(id("Max"));
    // The refresh comes from clearing Zed's invitation. The stored code was already 0, so no
    // presence push follows, even though the join flag was set.
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
}

TEST_F(FriendServiceTest, SignOnTellsTheObserverOfFriendsOnly) {
    befriend("Zed", "Max");
    befriend("Max", "Hal");
    ask_friend("Max", "Cyr");
    ask_friend("bob", "Max");
    block("Max", "Eve");
    drain();

    service->sign_on(id("Max"));  // no observer: nothing to tell, nothing pushed
    auto observer = std::make_shared<RecordingObserver>();
    const FriendService observed = service->with_observer(observer);
    observed.sign_on(id("Max"));
    service->sign_on(id("Max"));  // the original copy is still without an observer

    // Just one event, from the observed copy. The list holds the friends 2 and 8, whichever side
    // had asked, and leaves out pending requests and the blocked Eve.
    EXPECT_EQ(observer->events, Texts{"in 1 Max [2,8]"});
    for (const auto& name : kNames) {
        EXPECT_EQ(pushes(name), Texts{}) << name;
    }
    EXPECT_EQ(activity->presence(id("Max")), Presence{});
}

// ---------------------------------------------------------------------------------------------
// Malformed requests

TEST_F(FriendServiceTest, AMalformedRequestIsRejectedWithItsMessageErrorText) {
    struct Case {
        Tag tag;
        std::string body;
        std::string expected;
    };
    // SET cannot be combined with ADD, an empty name inside a list is an error, and a bad BLCK
    // rejects the request even though INV is well formed. 65536 is one more than 16 bits can hold.
    const std::vector<Case> cases{
        {Tag("fupd"), "TAG=F SET=Ann ADD=Zed", "fupd rejected: invalid value in field SET"},
        {Tag("fupd"), "TAG=G ADD=Zed", "fupd rejected: invalid value in field TAG"},
        {Tag("fupd"), "ADD=Zed", "fupd rejected: missing field TAG"},
        {Tag("fupd"), "TAG=F ADD=Ann,,Zed", "fupd rejected: invalid value in field ADD"},
        {Tag("fflu"), "TAG=F INV=Zed BLCK=,", "fflu rejected: invalid value in field BLCK"},
        {Tag("fflu"), "TAG=F SET=Zed", "fflu rejected: unknown field SET"},
        {Tag("fget"), "TAG=", "fget rejected: invalid value in field TAG"},
        {Tag("fupr"), "PRES=65536", "fupr rejected: invalid value in field PRES"},
    };
    for (const auto& c : cases) {
        auto answered = service->handle(id("Max"), request(c.tag, c.body));
        ASSERT_FALSE(answered) << c.body;
        EXPECT_EQ(answered.error().tag, c.tag);
        EXPECT_EQ(answered.error().to_string(), c.expected);
    }
    EXPECT_EQ(store->calls, Texts{});
    EXPECT_FALSE(FriendService::is_buddy_request(Tag("fupx")));
    EXPECT_TRUE(FriendService::is_buddy_request(Tag("fflu")));
}

// ---------------------------------------------------------------------------------------------
// The website's operations

TEST_F(FriendServiceTest, OverviewIsSortedByFoldedName) {
    befriend("Max", "Zed");    // 2
    befriend("Cyr", "Max");    // 3
    ask_friend("Max", "bob");  // 4
    ask_friend("Ann", "Max");  // 5
    block("Max", "Gus");       // 7
    block("Gus", "Max");
    block("Hal", "Max");       // 8: only blocks me, not shown
    activity->set_presence(id("Cyr"), 8, false);
    activity->set_presence(id("bob"), 2, false);  // not a friend: not online

    // Folding is what puts bob second: in plain byte order his lower-case name would come after
    // Zed.
    const auto views = service->overview(id("Max"));
    // Cyr counts as online because a presence is stored for him, even with a code that is shown as
    // 0 on the wire. Hal is missing because his only link to Max is that he blocks him.
    const std::vector<FriendView> expected{
        {"Ann", Standing{.request_received = true}, false},
        {"bob", Standing{.request_sent = true}, false},
        {"Cyr", Standing{.friends = true}, true},
        {"Gus", Standing{.blocking = true}, false},  // blocked_by is never shown
        {"Zed", Standing{.friends = true}, false},
    };
    EXPECT_EQ(views, expected);
}

TEST_F(FriendServiceTest, WebsiteChangesTellBothSides) {
    ask_friend("Zed", "Max");
    drain();
    // Accepting on the website pushes the same sequence as ACPT does for the game client,
    // including Zed's code 0 although he is offline.
    EXPECT_EQ(service->accept(id("Max"), id("Zed")), true);
    EXPECT_EQ(pushes("Max"), (Texts{kRefresh, presence_of("Zed", 0), kRefresh}));
    EXPECT_EQ(pushes("Zed"), (Texts{kRefresh, presence_of("Max", 0)}));

    activity->invite(id("Zed"), id("Max"));
    EXPECT_EQ(service->remove(id("Max"), id("Zed")), true);
    EXPECT_FALSE(activity->invited(id("Zed"), id("Max")));
    EXPECT_EQ(pushes("Zed"), Texts{kRefresh});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
    // Nothing is left to remove, so the result is false and Zed is not disturbed, but Max's own
    // client is refreshed all the same.
    EXPECT_EQ(service->remove(id("Max"), id("Zed")), false);
    EXPECT_EQ(pushes("Zed"), Texts{});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});

    EXPECT_TRUE(service->block(id("Max"), id("Cyr")));
    EXPECT_EQ(pushes("Cyr"), Texts{kRefresh});
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
    EXPECT_EQ(service->block(id("Max"), id("Max")), std::unexpected(FriendError::same_user()));
    EXPECT_EQ(pushes("Max"), Texts{});

    // A request to someone who blocks me is recorded but never shown to them.
    EXPECT_EQ(service->request_quietly(id("Cyr"), id("Max")), RequestOutcome::Withheld);
    EXPECT_EQ(pushes("Max"), Texts{});
    // The player who is asked gets the refresh; the one who asks gets no push from this call.
    EXPECT_EQ(service->request_quietly(id("Hal"), id("Max")), RequestOutcome::Sent);
    EXPECT_EQ(pushes("Max"), Texts{kRefresh});
    EXPECT_EQ(pushes("Hal"), Texts{});
}

}  // namespace

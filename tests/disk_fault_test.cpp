// The server's state directory stops taking writes while the server runs: every change is then
// refused with its store's error and leaves memory and files as they were, logins still work
// (without a new token), everything else is still served, and once the fault is lifted the next
// change goes through.
//
// The website's files too: a login, a new recovery code and a logout over HTTPS while the fault
// lasts, and the notifications page's changes (a browser subscribed, one unsubscribed,
// notifications switched off, every browser removed), then a restart that finds what was
// confirmed and nothing that was refused.
//
// The operator's `admin ban` and `admin delete-account --yes` too: refused with the store's
// error, the files byte for byte as before and the player as before (logging in, not banned),
// and both go through once the fault is lifted.
//
// Three faults: the temporary paths the stores write through are directories (works anywhere,
// root included); the state directory is a small file system that is full; it is a file system
// remounted read-only. The last two mount a tmpfs and are skipped where that is not allowed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "accounts.hpp"
#include "friends.hpp"
#include "private_file.hpp"
#include "client/lobby_client.hpp"
#include "support/browser_push.hpp"
#include "support/crash_storm.hpp"
#include "support/process.hpp"
#include "support/token_store_files.hpp"
#include "support/web_client.hpp"
#include "testing/test_certificates.hpp"
#include "unique_fd.hpp"

using namespace testing_support;

namespace {

enum class Fault { TemporaryPathsAreDirectories, FullFileSystem, ReadOnlyFileSystem };

std::string fault_name(Fault fault) {
    switch (fault) {
        case Fault::TemporaryPathsAreDirectories: return "TemporaryPathsAreDirectories";
        case Fault::FullFileSystem: return "FullFileSystem";
        case Fault::ReadOnlyFileSystem: return "ReadOnlyFileSystem";
    }
    return "?";
}

const char* const kStateFiles[] = {"accounts.txt", "login-tokens.txt", "friends.txt", "web-sessions.txt",
                                   "recovery-codes.txt", "push-subscriptions.txt", "user-ids.txt", "bans.txt"};
// The token stores' journals, which are appended to rather than replaced. While the temporary
// paths are directories, these are too, and the journals wait aside.
const char* const kJournals[] = {"login-tokens.journal", "web-sessions.journal"};

std::filesystem::path aside(const std::filesystem::path& journal) { return journal.string() + ".aside"; }

// A small tmpfs mounted on a directory for the life of the object.
class Tmpfs {
public:
    // Nothing, with the reason in `why`, when this environment may not mount.
    static std::optional<Tmpfs> mount(const std::filesystem::path& at, std::string& why) {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        return Tmpfs(at);
    }
    Tmpfs(Tmpfs&& other) noexcept : at_(std::exchange(other.at_, {})) {}
    Tmpfs& operator=(Tmpfs&&) = delete;
    ~Tmpfs() {
        if (!at_.empty()) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }

    bool remount(bool read_only) {
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return ::mount("tmpfs", at_.c_str(), "tmpfs", flags, "size=256k,mode=0700") == 0;
    }

private:
    explicit Tmpfs(std::filesystem::path at) : at_(std::move(at)) {}
    std::filesystem::path at_;
};

// Fills the file system under `dir` to the last byte; false when it would not fill.
bool fill(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return false;
    }
    const std::string block(4096, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
        for (;;) {
            const ssize_t wrote = ::write(fd.get(), block.data(), size);
            if (wrote < 0 && errno == ENOSPC) {
                break;
            }
            if (wrote <= 0) {
                return false;
            }
        }
    }
    return true;
}

class DiskFault : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        state_ = scratch_.path() / "state";
        std::filesystem::create_directory(state_);
        if (GetParam() != Fault::TemporaryPathsAreDirectories) {
            std::string why;
            auto mounted = Tmpfs::mount(state_, why);
            if (!mounted) {
                GTEST_SKIP() << "cannot mount a tmpfs for the state directory here: " << why;
            }
            tmpfs_.emplace(std::move(*mounted));
        }
        // Lobby servers on 127.0.5.20 to 22, with the website on 127.0.5.23 to 25; the admin
        // cases' on 127.0.5.26 to 29.
        const std::uint8_t host =
            static_cast<std::uint8_t>((first_host_ ? first_host_ : web_ ? 23 : 20) + static_cast<int>(GetParam()));
        bind_ = IpAddress::v4({127, 0, 5, host});
        for (std::uint8_t i = 0; i < 3; ++i) {
            from_.push_back(IpAddress::v4({127, 0, 105, static_cast<std::uint8_t>(100 + host * 3 + i)}));
        }
        start_server();
    }

    void start_server() {
        std::vector<std::string> args{"serve", "--bind", bind_.to_string(), "--accounts",
                                      (state_ / "accounts.txt").string()};
        if (web_) {
            if (!std::filesystem::exists(scratch_.path() / "chain.pem")) {
                ASSERT_TRUE(make_certificate(scratch_.path() / "chain.pem", scratch_.path() / "key.pem", KeyKind::P256,
                                             kWebHost));
            }
            args.insert(args.end(), {"--tls-cert", "chain.pem", "--tls-key", "key.pem", "--web-origin",
                                     fmt::format("https://{}", kWebHost), "--web-redirect-port", "0",
                                     "--push-test-endpoint", push_prefix()});
        }
        server_ = std::make_unique<ServerProcess>(args, scratch_.path());
        ASSERT_TRUE(server_->wait_for_out(web_ ? "(HTTPS)\n" : ":13505\n")) << server_->out() << server_->err();
    }

    void apply_fault() {
        switch (GetParam()) {
            case Fault::TemporaryPathsAreDirectories:
                for (const char* file : kStateFiles) {
                    std::filesystem::create_directory(temporary_path(state_ / file));
                }
                for (const char* file : kJournals) {
                    if (std::filesystem::exists(state_ / file)) {
                        std::filesystem::rename(state_ / file, aside(state_ / file));
                    }
                    std::filesystem::create_directory(state_ / file);
                }
                return;
            case Fault::FullFileSystem:
                ASSERT_TRUE(fill(state_ / "filler"));
                return;
            case Fault::ReadOnlyFileSystem:
                ASSERT_TRUE(tmpfs_->remount(true)) << std::strerror(errno);
                return;
        }
    }

    void lift_fault() {
        switch (GetParam()) {
            case Fault::TemporaryPathsAreDirectories:
                for (const char* file : kStateFiles) {
                    std::filesystem::remove(temporary_path(state_ / file));
                }
                for (const char* file : kJournals) {
                    std::filesystem::remove(state_ / file);
                    if (std::filesystem::exists(aside(state_ / file))) {
                        std::filesystem::rename(aside(state_ / file), state_ / file);
                    }
                }
                return;
            case Fault::FullFileSystem:
                std::filesystem::remove(state_ / "filler");
                return;
            case Fault::ReadOnlyFileSystem:
                ASSERT_TRUE(tmpfs_->remount(false)) << std::strerror(errno);
                return;
        }
    }

    std::string path_of(const char* file) const { return (state_ / file).string(); }
    // The file a failed save names: the temporary file where that is what is refused (a
    // directory in its place, a read-only file system), the store's own on a full disk.
    std::string failing_path(const char* file) const {
        return GetParam() == Fault::FullFileSystem ? path_of(file) : temporary_path(state_ / file).string();
    }
    // Where browsers may be subscribed: a port on the server's address where nothing listens,
    // and nothing is pushed (no player here has a friend).
    std::string push_prefix() const { return fmt::format("http://{}:9/push/", bind_); }

    LobbyClient connect(std::size_t from, std::uint16_t port = 10901) {
        auto client = LobbyClient::connect(SocketAddress{bind_, port}, from_.at(from));
        if (!client) {
            throw std::runtime_error("cannot connect: " + client.error().text);
        }
        return std::move(*client);
    }

    // A fresh connection through the handshake.
    LobbyClient greeted(std::size_t from) {
        auto client = connect(from);
        EXPECT_TRUE(client.handshake()) << client.end_reason();
        return client;
    }

    std::optional<Packet> sign_up(std::size_t from, std::string_view name, std::string_view password) {
        auto client = greeted(from);
        return client.sign_up(name, password);
    }

    std::string files() const {
        std::string all;
        for (const char* file : kStateFiles) {
            all += fmt::format("--- {}\n{}", file, read_file(state_ / file));
        }
        for (const char* file : kJournals) {
            const auto path = std::filesystem::is_directory(state_ / file) ? aside(state_ / file) : state_ / file;
            all += fmt::format("--- {}\n{}", file, read_file(path));
        }
        return all;
    }

    std::uintmax_t size_of(const char* file) const {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(state_ / file, ignored);
        return ignored ? 0 : size;
    }

    // A full file system still takes appends into the room left in a journal's last block. Until
    // that is used up, by logins of a player of its own that the checks leave alone, the token
    // store rightly confirms changes.
    void use_up_lobby_journal_room() {
        if (GetParam() != Fault::FullFileSystem) {
            return;
        }
        // Token logins: each consumes the token it used, so that Filler never holds enough to
        // push one out, and every append is one line.
        std::optional<std::string> token;
        for (int i = 0; i < 200; ++i) {
            auto client = greeted(2);
            const auto reply = token ? client.log_in_with_token(*token) : client.log_in("Filler", "filler-pass");
            ASSERT_TRUE(reply && reply->code.is_zero()) << client.end_reason();
            token = field_of(*reply, "TOKEN");
            if (!token) {
                return;
            }
        }
        FAIL() << "the login-token journal never filled up";
    }

    bool web_ = false;  // the server runs its website too
    std::uint8_t first_host_ = 0;  // the server's address for the first fault, when not the default
    TempDir scratch_;
    std::filesystem::path state_;
    std::optional<Tmpfs> tmpfs_;
    IpAddress bind_;
    std::vector<IpAddress> from_;
    std::unique_ptr<ServerProcess> server_;
};

Fields friend_change(std::string_view key, std::string_view name) { return Fields().with("TAG", "F").with(key, name); }

std::string code_of(const std::optional<Packet>& reply) { return reply ? reply->code.to_string() : "(no reply)"; }

const std::string kSuccess = kZeroCode.to_string();

TEST_P(DiskFault, ChangesAreRefusedAndUndoneWhileTheRestIsServed) {
    // Before the fault: three accounts, two tokens of Alpha, Alpha's request to Bravo and Delta's
    // to Alpha. No change below may leave a file empty: on a full file system an empty file needs
    // no space, so that write would rightly succeed (and free the old file's space).
    ASSERT_EQ(code_of(sign_up(0, "Alpha", "alpha-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(0, "Bravo", "bravo-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(0, "Delta", "delta-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(2, "Filler", "filler-pass")), kSuccess);
    std::optional<std::string> alpha_first_token;
    std::optional<std::string> alpha_token;
    for (const char* other : {"Bravo", "Bravo"}) {
        auto alpha = greeted(1);
        const auto login = alpha.log_in("Alpha", "alpha-pass");
        ASSERT_TRUE(login && login->code.is_zero()) << alpha.end_reason();
        alpha_token = field_of(*login, "TOKEN");
        ASSERT_TRUE(alpha_token);
        if (!alpha_first_token) {
            alpha_first_token = alpha_token;
        }
        ASSERT_TRUE(alpha.pick_persona("Alpha"));
        ASSERT_EQ(code_of(alpha.request(Tag("fupd"), friend_change("ADD", other))), kSuccess);
    }
    {
        auto delta = connect(1);
        ASSERT_TRUE(delta.enter_lobby("Delta", "delta-pass"));
        ASSERT_EQ(code_of(delta.request(Tag("fupd"), friend_change("ADD", "Alpha"))), kSuccess);
    }

    apply_fault();
    use_up_lobby_journal_room();
    if (HasFatalFailure()) {
        return;
    }
    const std::string before = files();

    // A sign-up is refused with the account store's error and leaves no account behind. Its first
    // write is the user-ID ledger's, which keeps the new ID from ever being handed out again.
    {
        auto client = greeted(1);
        const std::size_t replies = client.received().size();
        client.send(Tag("acct"), acct_fields("Charlie", pass_value(*client.session_key(), "charlie-pass")));
        EXPECT_TRUE(client.expect_closed());
        EXPECT_EQ(client.received().size(), replies) << "the refused sign-up was answered";
        EXPECT_TRUE(server_->wait_for_out(
            fmt::format("acct rejected: account store error: {}: ", failing_path("user-ids.txt"))))
            << server_->out();
        auto again = greeted(1);
        EXPECT_EQ(code_of(again.log_in("Charlie", "charlie-pass")), "pass");
    }

    // Logins by token and by password still succeed, without a token.
    {
        auto client = greeted(1);
        const auto reply = client.log_in_with_token(*alpha_token);
        ASSERT_TRUE(reply) << client.end_reason();
        EXPECT_TRUE(reply->code.is_zero());
        EXPECT_EQ(field_of(*reply, "NAME"), "Alpha");
        EXPECT_FALSE(field_of(*reply, "TOKEN"));
        EXPECT_TRUE(server_->wait_for_err(fmt::format("login token store error: {}: ", path_of("login-tokens.journal"))))
            << server_->err();
    }
    // Four more password logins of Alpha: none gets a token, and none may push Alpha's earlier
    // saved log-in out of the store for a token that nobody received.
    for (int i = 0; i < 4; ++i) {
        auto client = greeted(1);
        const auto reply = client.log_in("Alpha", "alpha-pass");
        ASSERT_TRUE(reply && reply->code.is_zero()) << client.end_reason();
        EXPECT_FALSE(field_of(*reply, "TOKEN"));
    }
    auto bravo = greeted(2);
    {
        const auto reply = bravo.log_in("Bravo", "bravo-pass");
        ASSERT_TRUE(reply && reply->code.is_zero()) << bravo.end_reason();
        EXPECT_FALSE(field_of(*reply, "TOKEN"));
        ASSERT_TRUE(bravo.pick_persona("Bravo"));
    }

    // Friend changes are refused with "invp"; the list is what it was.
    struct Change {
        Tag tag;
        Fields fields;
    };
    const Change refused[] = {
        {Tag("fflu"), friend_change("ACPT", "Alpha")},
        {Tag("fupd"), friend_change("ADD", "Delta")},
        {Tag("fflu"), friend_change("BLCK", "Delta")},
        {Tag("fupd"), friend_change("DELETE", "Alpha")},
    };
    for (const auto& change : refused) {
        EXPECT_EQ(code_of(bravo.request(change.tag, change.fields)), "invp") << change.tag.to_string();
    }
    EXPECT_TRUE(server_->wait_for_err(fmt::format("{}: ", failing_path("friends.txt")))) << server_->err();
    const auto list = bravo.request(Tag("fget"), Fields().with("TAG", "F"));
    ASSERT_TRUE(list);
    EXPECT_EQ(field_of(*list, "F"), "Alpha,1");  // Alpha's request, still unanswered

    // Everything that writes nothing is still served.
    {
        auto redirector = connect(1, 21841);
        const auto directory = redirector.directory();
        ASSERT_TRUE(directory);
        EXPECT_EQ(field_of(*directory, "PORT"), "10901");
        auto client = greeted(1);
        EXPECT_TRUE(client.request_news_item(8));
    }
    EXPECT_EQ(files(), before);

    lift_fault();
    if (HasFatalFailure()) {
        return;
    }

    // The token issued before the fault still logs in, and now brings a new one.
    {
        auto client = greeted(1);
        const auto reply = client.log_in_with_token(*alpha_first_token);
        ASSERT_TRUE(reply) << client.end_reason();
        EXPECT_TRUE(reply->code.is_zero());
        EXPECT_EQ(field_of(*reply, "NAME"), "Alpha");
        EXPECT_TRUE(field_of(*reply, "TOKEN"));
    }

    // The next changes go through.
    EXPECT_EQ(code_of(bravo.request(Tag("fflu"), friend_change("ACPT", "Alpha"))), kSuccess);
    EXPECT_EQ(code_of(sign_up(1, "Charlie", "charlie-pass")), kSuccess);
    {
        auto client = greeted(2);
        const auto reply = client.log_in("Charlie", "charlie-pass");
        ASSERT_TRUE(reply && reply->code.is_zero());
        EXPECT_TRUE(field_of(*reply, "TOKEN"));
    }
    bravo.close();

    // And a restart on the files finds all of it, and nothing of the refused changes.
    server_->kill_now();
    start_server();
    EXPECT_NE(server_->out().find("\n5 accounts loaded from "), std::string::npos) << server_->out();
    EXPECT_NE(server_->out().find("\n2 friend relations loaded from "), std::string::npos) << server_->out();
    EXPECT_EQ(read_file(state_ / "friends.txt"), "friend 1 2\nrequest 3 1\n");
    // Every token the restart loaded is in the files, and only those.
    const auto tokens = read_token_files(read_file(state_ / "login-tokens.txt"), read_file(state_ / "login-tokens.journal"));
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_NE(server_->out().find(fmt::format("\n{} login tokens loaded from ", tokens->size())), std::string::npos)
        << server_->out();
    // The token consumed while the disk failed does not come back with the restart.
    {
        auto client = greeted(2);
        EXPECT_EQ(code_of(client.log_in_with_token(*alpha_token)), "pass");
    }
}

// The operator's ban and delete through the control socket: the socket file lives in the
// state directory beside the accounts file, which the fault hits too.
class AdminDiskFault : public DiskFault {
protected:
    void SetUp() override {
        if (first_host_ == 0) {
            first_host_ = 26;
        }
        DiskFault::SetUp();
    }

    Outcome admin(std::vector<std::string> words) const {
        words.insert(words.begin(), {"admin", "--accounts", path_of("accounts.txt")});
        return run_server(words, std::nullopt, scratch_.path());
    }

    std::string password_login_code(std::string_view name, std::string_view password) {
        auto client = greeted(2);
        return code_of(client.log_in(name, password));
    }
};

TEST_P(AdminDiskFault, BanAndDeleteAreRefusedAndChangeNothing) {
    // Alpha (1) with a login token and Bravo (2) as a friend; Charlie (3) is banned already, so
    // that bans.txt exists and a full file system cannot take a ban by an empty rewrite. Filler
    // (4) uses up the room a full file system leaves in the login-token journal.
    ASSERT_EQ(code_of(sign_up(0, "Alpha", "alpha-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(0, "Bravo", "bravo-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(0, "Charlie", "charlie-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(2, "Filler", "filler-pass")), kSuccess);
    ASSERT_EQ(admin({"ban", "Charlie"}).status, 0);
    {
        auto alpha = connect(1);
        ASSERT_TRUE(alpha.enter_lobby("Alpha", "alpha-pass"));
        ASSERT_EQ(code_of(alpha.request(Tag("fupd"), friend_change("ADD", "Bravo"))), kSuccess);
        auto bravo = connect(1);
        ASSERT_TRUE(bravo.enter_lobby("Bravo", "bravo-pass"));
        ASSERT_EQ(code_of(bravo.request(Tag("fflu"), friend_change("ACPT", "Alpha"))), kSuccess);
    }
    ASSERT_EQ(read_file(state_ / "friends.txt"), "friend 1 2\n");
    ASSERT_NE(token_store_text(state_ / "login-tokens.txt").find(" 1 "), std::string::npos);

    apply_fault();
    // Alpha's password login below must find no room for its new token either.
    use_up_lobby_journal_room();
    if (HasFatalFailure()) {
        return;
    }
    const std::string before = files();
    // Each is refused with the error of the first file it writes: the ban's file, and for a
    // deletion the user-ID ledger, which decides it.
    const Outcome ban = admin({"ban", "Alpha", "--reason", "spam"});
    EXPECT_EQ(ban.status, 1) << ban.out;
    EXPECT_TRUE(ban.err.starts_with(fmt::format("valdrome-server: admin: ban store error: {}: ", failing_path("bans.txt"))))
        << ban.err;
    const Outcome timed = admin({"ban", "Alpha", "--for", "2h"});
    EXPECT_EQ(timed.status, 1) << timed.out;
    EXPECT_EQ(timed.err, ban.err);
    const Outcome removed = admin({"delete-account", "Alpha", "--yes"});
    EXPECT_EQ(removed.status, 1) << removed.out;
    EXPECT_TRUE(removed.err.starts_with(
        fmt::format("valdrome-server: admin: account store error: {}: ", failing_path("user-ids.txt"))))
        << removed.err;
    EXPECT_EQ(ban.out + timed.out + removed.out, "");

    // Memory is as before: no ban, the account with its friend and token, and Alpha still gets in.
    EXPECT_EQ(admin({"--json", "bans"}).out.find("\"Alpha\""), std::string::npos);
    const Outcome listing = admin({"--json", "delete-account", "Alpha"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("\"friend_relations\":1"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\"login_tokens\":1"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\"ban\":false"), std::string::npos) << listing.out;
    EXPECT_EQ(password_login_code("Alpha", "alpha-pass"), kSuccess);
    EXPECT_EQ(files(), before);

    lift_fault();
    if (HasFatalFailure()) {
        return;
    }
    // The same commands now go through.
    EXPECT_EQ(admin({"ban", "Alpha", "--for", "2h"}).status, 0);
    EXPECT_EQ(password_login_code("Alpha", "alpha-pass"), "pass");
    EXPECT_TRUE(read_file(state_ / "bans.txt").starts_with("1 ")) << read_file(state_ / "bans.txt");
    const Outcome deleted = admin({"delete-account", "Alpha", "--yes"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(read_file(state_ / "friends.txt"), "");
    EXPECT_EQ(token_store_text(state_ / "login-tokens.txt").find(" 1 "), std::string::npos);
    EXPECT_EQ(read_file(state_ / "accounts.txt").find("Alpha "), std::string::npos);
    EXPECT_NE(read_file(state_ / "user-ids.txt").find("\ndeleted 1 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, AdminDiskFault,
                         ::testing::Values(Fault::TemporaryPathsAreDirectories, Fault::FullFileSystem,
                                           Fault::ReadOnlyFileSystem),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return fault_name(fault.param); });

// A deletion that the disk stops between its files: the ledger and the accounts file take it,
// the friends file does not (made here with that file's temporary path alone; a file system
// that fills up part-way does the same). The answer says what happened (exit 1), the player
// cannot log in, and the next start finishes the removal.
class AdminDeleteBetweenFiles : public AdminDiskFault {
protected:
    void SetUp() override {
        first_host_ = 29;
        DiskFault::SetUp();
    }
};

TEST_P(AdminDeleteBetweenFiles, IsFinishedAtTheNextStart) {
    ASSERT_EQ(code_of(sign_up(0, "Alpha", "alpha-pass")), kSuccess);
    ASSERT_EQ(code_of(sign_up(0, "Bravo", "bravo-pass")), kSuccess);
    {
        auto alpha = connect(1);
        ASSERT_TRUE(alpha.enter_lobby("Alpha", "alpha-pass"));
        ASSERT_EQ(code_of(alpha.request(Tag("fupd"), friend_change("ADD", "Bravo"))), kSuccess);
    }
    ASSERT_EQ(read_file(state_ / "friends.txt"), "request 1 2\n");
    ASSERT_NE(token_store_text(state_ / "login-tokens.txt").find(" 1 "), std::string::npos);
    std::filesystem::create_directory(temporary_path(state_ / "friends.txt"));

    const Outcome deleted = admin({"delete-account", "Alpha", "--yes"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.err,
              fmt::format("valdrome-server: admin: Alpha is deleted and cannot log in, but some files could not be "
                          "written yet (friends store error: {}: Is a directory (os error 21)); they are finished at "
                          "the next start\n",
                          temporary_path(state_ / "friends.txt").string()));
    // Decided: the ledger and the accounts file hold it, and the other stores that could write
    // have dropped the player; only the friends file still names Alpha.
    EXPECT_NE(read_file(state_ / "user-ids.txt").find("\ndeleted 1 "), std::string::npos);
    EXPECT_EQ(read_file(state_ / "accounts.txt").find("Alpha "), std::string::npos);
    EXPECT_EQ(token_store_text(state_ / "login-tokens.txt").find(" 1 "), std::string::npos);
    EXPECT_EQ(read_file(state_ / "friends.txt"), "request 1 2\n");
    EXPECT_EQ(password_login_code("Alpha", "alpha-pass"), "pass");

    std::filesystem::remove(temporary_path(state_ / "friends.txt"));
    server_->kill_now();
    start_server();
    EXPECT_NE(server_->out().find(fmt::format("{}: removed what remained of 1 deleted account\n", path_of("friends.txt"))),
              std::string::npos)
        << server_->out();
    EXPECT_EQ(read_file(state_ / "friends.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(FriendsFileOnly, AdminDeleteBetweenFiles, ::testing::Values(Fault::TemporaryPathsAreDirectories),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return fault_name(fault.param); });

INSTANTIATE_TEST_SUITE_P(Faults, DiskFault,
                         ::testing::Values(Fault::TemporaryPathsAreDirectories, Fault::FullFileSystem,
                                           Fault::ReadOnlyFileSystem),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return fault_name(fault.param); });

class WebDiskFault : public DiskFault {
protected:
    void SetUp() override {
        web_ = true;
        WebClient::global_init();
        DiskFault::SetUp();
    }

    WebClient browser() { return WebClient(bind_, from_.at(0), scratch_.path() / "chain.pem"); }

    // A logged-in page's answer for the session, and the CSRF token of its forms.
    std::pair<WebAnswer, std::string> account_page(WebClient& client, const std::string& token) {
        auto page = client.request("/account", "__Host-session=" + token, std::nullopt);
        std::string csrf = csrf_of(page.body);
        return {std::move(page), std::move(csrf)};
    }

    // A login from a fresh visitor: the session's token, or the answer when there was none.
    std::expected<std::string, WebAnswer> log_in(WebClient& client, std::string_view name = "Webber",
                                                 std::string_view password = "web-password") {
        const auto page = client.request("/login", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon").value_or("");
        auto answer = client.request("/login", "__Host-anon=" + anon,
                                     fmt::format("name={}&password={}&csrf={}", name, password, csrf_of(page.body)));
        const auto token = answer.cookie("__Host-session");
        if (answer.status != 303 || !token || token->empty()) {
            return std::unexpected(std::move(answer));
        }
        return *token;
    }

    WebAnswer log_out(WebClient& client, const std::string& token) {
        const auto csrf = account_page(client, token).second;
        return client.request("/logout", "__Host-session=" + token, "csrf=" + csrf);
    }

    // On a full file system, Webfill's sign-up (its session and recovery code, made before the
    // fault); nothing otherwise.
    std::optional<std::pair<std::string, std::string>> sign_up_filler() {
        if (GetParam() != Fault::FullFileSystem) {
            return std::nullopt;
        }
        WebClient filler(bind_, from_.at(1), scratch_.path() / "chain.pem");
        const auto page = filler.request("/signup", "", std::nullopt);
        const auto signup = filler.request(
            "/signup", "__Host-anon=" + page.cookie("__Host-anon").value_or(""),
            "name=Webfill&password=fill-password&confirm=fill-password&csrf=" + csrf_of(page.body));
        EXPECT_EQ(signup.status, 200) << signup.body;
        return std::pair{signup.cookie("__Host-session").value_or(""), recovery_code_of(signup.body).value_or("")};
    }

    // A full file system still takes appends into the room left in the session journal's last
    // block. Webfill logs in and out until a logout's removal (the smallest change, one line)
    // no longer fits: from then on every change needs more room than is left.
    void use_up_session_journal_room(const std::string& spare) {
        if (GetParam() != Fault::FullFileSystem) {
            return;
        }
        WebClient filler(bind_, from_.at(1), scratch_.path() / "chain.pem");
        for (int i = 0; i < 200; ++i) {
            const auto session = log_in(filler, "Webfill", "fill-password");
            const auto size = size_of("web-sessions.journal");
            log_out(filler, session ? *session : spare);
            if (!session || size_of("web-sessions.journal") == size) {
                return;
            }
        }
        FAIL() << "the session journal never filled up";
    }

    // Waits until what the server writes to standard error after its first `offset` bytes
    // holds the text; false after ten seconds.
    bool wait_for_err_after(std::size_t offset, const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_->err().find(text, offset) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    WebAnswer new_code(WebClient& client, const std::string& token) {
        const auto csrf = account_page(client, token).second;
        return client.request("/account/recovery", "__Host-session=" + token, "current=web-password&csrf=" + csrf);
    }

    WebAnswer notifications_page(WebClient& client, const std::string& token) {
        return client.request("/notifications", "__Host-session=" + token, std::nullopt);
    }

    // A POST of the notifications page or its script; `form` gets the CSRF field put in front.
    WebAnswer notifications_change(WebClient& client, const std::string& token, std::string_view path,
                                   const std::string& form) {
        const auto csrf = csrf_of(notifications_page(client, token).body);
        return client.request(path, "__Host-session=" + token,
                              fmt::format("csrf={}{}{}", csrf, form.empty() ? "" : "&", form));
    }

    // A browser with fresh keys at `name` under the test prefix, and its line in the file.
    struct Browser {
        std::string endpoint;
        BrowserPushKeys keys;
        std::string line(int user) const {
            return fmt::format("sub {} {} {} {}\n", user, endpoint, keys.p256dh, keys.auth);
        }
        std::string form() const {
            return fmt::format("endpoint={}&p256dh={}&auth={}", form_value(endpoint), keys.p256dh, keys.auth);
        }
    };
    Browser browser_named(std::string_view name) {
        auto keys = new_browser_keys();
        EXPECT_TRUE(keys) << keys.error();
        return {push_prefix() + std::string(name), keys.value_or(BrowserPushKeys{})};
    }

    // The sessions of Webber and Webmate (users 1 and 2) in the session files, as digests of the
    // tokens.
    std::set<std::string> session_digests() const {
        std::set<std::string> digests;
        const auto sessions = read_token_files(read_file(state_ / "web-sessions.txt"), read_file(state_ / "web-sessions.journal"));
        EXPECT_TRUE(sessions) << sessions.error();
        for (const auto& [digest, session] : sessions.value_or(std::map<std::string, CheckedToken>{})) {
            if (session.user > 2) {
                continue;
            }
            digests.insert(digest);
        }
        return digests;
    }
};

TEST_P(WebDiskFault, WebChangesAreRefusedAndLeaveTheFilesAsTheyWere) {
    auto client = browser();
    // Before the fault: the account with its first session and code, and a second session.
    std::string first;
    std::string first_code;
    {
        const auto page = client.request("/signup", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon").value_or("");
        const auto signup = client.request(
            "/signup", "__Host-anon=" + anon,
            "name=Webber&password=web-password&confirm=web-password&csrf=" + csrf_of(page.body));
        ASSERT_EQ(signup.status, 200) << signup.body << server_->err();
        first = signup.cookie("__Host-session").value_or("");
        first_code = recovery_code_of(signup.body).value_or("");
        ASSERT_FALSE(first.empty() || first_code.empty()) << signup.body;
    }
    const auto second = log_in(client);
    ASSERT_TRUE(second) << second.error().status << second.error().body;
    // Two browsers of Webber's and one of a second player's, whose line keeps the file from
    // becoming empty when Webber removes every browser (an empty file needs no room).
    std::string mate;
    std::string mate_code;
    {
        const auto page = client.request("/signup", "", std::nullopt);
        const auto signup = client.request(
            "/signup", "__Host-anon=" + page.cookie("__Host-anon").value_or(""),
            "name=Webmate&password=mate-password&confirm=mate-password&csrf=" + csrf_of(page.body));
        ASSERT_EQ(signup.status, 200) << signup.body << server_->err();
        mate = signup.cookie("__Host-session").value_or("");
        mate_code = recovery_code_of(signup.body).value_or("");
        ASSERT_FALSE(mate.empty() || mate_code.empty()) << signup.body;
    }
    const auto phone = browser_named("webber-phone");
    const auto laptop = browser_named("webber-laptop");
    const auto mates = browser_named("webmate-phone");
    for (const auto& [token, browser] : {std::pair{first, phone}, std::pair{first, laptop}, std::pair{mate, mates}}) {
        const auto subscribed = notifications_change(client, token, "/notifications/subscribe", browser.form());
        ASSERT_EQ(subscribed.status, 204) << subscribed.body << server_->err();
    }
    const std::string subscriptions = phone.line(1) + laptop.line(1) + mates.line(2);
    ASSERT_EQ(read_file(state_ / "push-subscriptions.txt"), subscriptions);
    const auto filler = sign_up_filler();
    ASSERT_EQ(session_digests(), (std::set{session_digest(first), session_digest(*second), session_digest(mate)}))
        << files();

    apply_fault();
    if (filler) {
        ::testing::internal::CaptureStderr();
        use_up_session_journal_room(filler->first);
        ::testing::internal::GetCapturedStderr();
    }
    if (HasFatalFailure()) {
        return;
    }
    const std::string before = files();

    // A login is refused without a session; a new code is refused and the old one stays.
    {
        const auto refused = log_in(client);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 500) << refused.error().body;
        EXPECT_FALSE(refused.error().cookie("__Host-session").value_or("").size() == 64);
        EXPECT_TRUE(server_->wait_for_err("[web] session not started: login token store error: ")) << server_->err();
    }
    {
        const auto refused = new_code(client, first);
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_FALSE(recovery_code_of(refused.body)) << refused.body;
        EXPECT_TRUE(server_->wait_for_err("[web] recovery code not issued: recovery code store error: "))
            << server_->err();
    }
    // Logging out is not told as done while the files still hold the session (a crash would
    // bring it back), but it ends at once in memory and the browser's cookie is cleared; the
    // files catch up with the next change. The removal goes to the journal, whatever the fault,
    // and its error is this logout's own (on a full disk, Webfill's last logout logged one too).
    {
        const auto csrf = account_page(client, *second).second;
        const std::size_t logged = server_->err().size();
        const auto out = client.request("/logout", "__Host-session=" + *second, "csrf=" + csrf);
        EXPECT_EQ(out.status, 500) << out.body;
        EXPECT_NE(out.body.find("<h1>Not done</h1>"), std::string::npos) << out.body;
        EXPECT_EQ(out.cookie("__Host-session"), "");
        EXPECT_TRUE(wait_for_err_after(
            logged, fmt::format("[web] login token store error: {}: ", path_of("web-sessions.journal"))))
            << server_->err();
        EXPECT_EQ(account_page(client, *second).first.status, 303);
    }
    // Every change of Webber's notifications is refused as the page or its script expects it,
    // with the store's error logged.
    const auto tablet = browser_named("webber-tablet");
    struct PushChange {
        std::string_view path;
        std::string form;
        long status;
        std::string_view answer;  // the body of a script's call, the redirect of a page's form
    };
    const PushChange refused_push[] = {
        {"/notifications/subscribe", tablet.form(), 500, "Not saved.\n"},
        {"/notifications/unsubscribe", "endpoint=" + form_value(phone.endpoint), 500, "Not saved.\n"},
        {"/notifications/settings", "enabled=off", 303, "/notifications?m=error"},
        {"/notifications/forget", "", 303, "/notifications?m=error"},
    };
    for (const auto& change : refused_push) {
        const auto answer = notifications_change(client, first, change.path, change.form);
        EXPECT_EQ(answer.status, change.status) << change.path << ": " << answer.body;
        EXPECT_EQ(change.status == 303 ? answer.header("location").value_or("") : answer.body, change.answer)
            << change.path;
    }
    EXPECT_TRUE(server_->wait_for_err(
        fmt::format("[web] push subscription store error: {}: ", failing_path("push-subscriptions.txt"))))
        << server_->err();
    // Nothing of them is in memory either.
    {
        const auto page = notifications_page(client, first);
        EXPECT_NE(page.body.find("<p>2 devices registered.</p>"), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("<span class=\"status online\">On</span>"), std::string::npos) << page.body;
    }
    // Pages that write nothing are served.
    EXPECT_EQ(account_page(client, first).first.status, 200);
    EXPECT_EQ(files(), before);

    lift_fault();
    if (HasFatalFailure()) {
        return;
    }

    // The next changes go through.
    const auto code = new_code(client, first);
    ASSERT_EQ(code.status, 200) << code.body;
    const auto shown = recovery_code_of(code.body);
    ASSERT_TRUE(shown) << code.body;
    const auto third = log_in(client);
    ASSERT_TRUE(third) << third.error().status << third.error().body;
    const auto subscribed = notifications_change(client, first, "/notifications/subscribe", tablet.form());
    EXPECT_EQ(subscribed.status, 204) << subscribed.body;
    EXPECT_EQ(read_file(state_ / "push-subscriptions.txt"),
              phone.line(1) + laptop.line(1) + tablet.line(1) + mates.line(2));

    // A restart finds them, and nothing of the refused changes or the ended session.
    server_->kill_now();
    start_server();
    const auto sessions = read_token_files(read_file(state_ / "web-sessions.txt"), read_file(state_ / "web-sessions.journal"));
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_NE(server_->out().find(fmt::format("\n{} web sessions loaded from ", sessions->size())), std::string::npos)
        << server_->out();
    EXPECT_NE(server_->out().find("\n4 push subscriptions loaded from "), std::string::npos) << server_->out();
    EXPECT_EQ(session_digests(), (std::set{session_digest(first), session_digest(*third), session_digest(mate)}))
        << read_file(state_ / "web-sessions.txt");
    EXPECT_EQ(read_file(state_ / "recovery-codes.txt"),
              fmt::format("1 {}\n2 {}\n", code_digest(*shown), code_digest(mate_code)) +
                  (filler ? fmt::format("3 {}\n", code_digest(filler->second)) : ""));
    EXPECT_EQ(read_file(state_ / "push-subscriptions.txt"),
              phone.line(1) + laptop.line(1) + tablet.line(1) + mates.line(2));
    EXPECT_EQ(account_page(client, first).first.status, 200);
    EXPECT_EQ(account_page(client, *second).first.status, 303);
    const auto page = notifications_page(client, first);
    EXPECT_NE(page.body.find("<p>3 devices registered.</p>"), std::string::npos) << page.body;
}

INSTANTIATE_TEST_SUITE_P(Faults, WebDiskFault,
                         ::testing::Values(Fault::TemporaryPathsAreDirectories, Fault::FullFileSystem,
                                           Fault::ReadOnlyFileSystem),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return fault_name(fault.param); });

}  // namespace

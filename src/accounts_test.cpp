/*
 * Tests the account store through its public methods, against real files in a temporary directory.
 * A test usually plants an accounts file or starts with none, opens a store on it, makes changes,
 * and then compares both the returned values and the exact text on disk, since memory and file
 * must agree after a success and after a failure. Failed writes are forced by putting a directory
 * where the temporary file would go, and randomness comes from a fake source that the fixture can
 * steer. The later fixture adds the user-ID ledger, which is handed to the store after the
 * accounts are loaded, because it has to be raised above the IDs found there.
 */
#include "accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "private_file.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Made by the argon2 command-line tool, e.g.
//   printf hunter22 | argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr const char* kHunter22 =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$93VfcJ/qZcICCZ58oOBo9sK3Opc/V7fXyJPOKIaH+vE";
//   printf 'correct horse' | argon2 somesaltvalue123 -id -t 1 -k 8192 -p 2 -l 32 -e
constexpr const char* kCorrectHorse =
    "$argon2id$v=19$m=8192,t=1,p=2$c29tZXNhbHR2YWx1ZTEyMw$3VkBOf1zKNA8P8GNCzJWasnxl+jDExBh/eIKmsJj+s4";
//   printf 'Sk8ter Boi' | argon2 anothersalt4567 -id -t 3 -k 4096 -p 1 -l 16 -e
constexpr const char* kSk8terBoi = "$argon2id$v=19$m=4096,t=3,p=1$YW5vdGhlcnNhbHQ0NTY3$90ofKLUAUJoxvOH7h17HqQ";
//   printf pw | argon2 saltsaltsaltsalt -i (and -d) -t 2 -k 4096 -p 1 -e
constexpr const char* kArgon2i =
    "$argon2i$v=19$m=4096,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$KxHCTv2LDXjjxgQf6HjSBafJYgGTLq4mVaBP45D2djc";
// Both this hash and the Argon2i one above are well formed, so the loader gets past the PHC syntax
// checks and refuses them for their algorithm: the expected message is "not an Argon2id hash", not
// a PHC error.
constexpr const char* kArgon2d =
    "$argon2d$v=19$m=4096,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$huIVCVSWPHzyR5qyDX9yc3eAJYhL4fPwrsgnvmaVyc4";

// The shape of every hash the store makes.
const std::regex kStoredHash(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");

// The text must be a valid name: a bad one records a failure but is still dereferenced. An ASSERT
// macro cannot be used here because it returns without a value, which a function returning
// AccountName does not allow.
AccountName name(std::string_view text) {
    auto parsed = AccountName::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

// A file that is missing or cannot be opened reads as an empty string, so tests that care about
// the difference ask fs::exists as well. Binary mode keeps "\r\n" as it is, which the tests of
// line endings compare byte for byte.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file directly, without going through a temporary path, so it still works
// after break_saves. The stream is closed on return, so a store opened next sees the full text.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Splits at "\n" and drops it, so a final newline adds no empty last element and a missing one
// goes unnoticed; a test that needs the final newline has to check it on read_file's text. A "\r"
// would stay at the end of its line.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

using testing_support::TempDir;

// GoogleTest builds a new fixture object for each test, so the directory and the entropy source
// are not shared between tests. Several stores may be opened on the same file within one test;
// each loads its own copy of the accounts, and a change in one is not seen by another that is
// already open.
class Accounts : public ::testing::Test {
protected:
    // Only names the path. Nothing is created here, so a test that does not write the file first
    // starts from the missing-file case.
    fs::path file() const { return dir_.path() / "accounts.txt"; }

    // Records a failure and returns nullptr when the opening fails, which is why tests that depend
    // on a planted file assert the pointer before using it. The streamed error() is evaluated only
    // when the check fails, so it is not called on a store that opened.
    std::shared_ptr<MemoryAccounts> open_store() {
        auto store = MemoryAccounts::open(file(), entropy_.boxed());
        EXPECT_TRUE(store.has_value()) << store.error();
        return store ? *store : nullptr;
    }

    // Overwrites the accounts file with the text and expects the opening to fail. If it succeeds,
    // the empty string returned matches none of the expected messages, so the caller's comparison
    // fails too and shows which case it was.
    std::string open_error(std::string_view text) {
        write_file(file(), text);
        auto store = MemoryAccounts::open(file(), entropy_.boxed());
        EXPECT_FALSE(store.has_value()) << "opened: " << text;
        return store ? std::string() : store.error();
    }

    // Saves fail while the temporary path is a directory; that works even as root, where a
    // read-only directory would not stop anything.
    void break_saves() { fs::create_directory(temporary_path(file())); }
    // fs::remove deletes an empty directory as well as a file, so this works as long as nothing
    // has been put inside the blocking directory.
    void mend_saves() { fs::remove(temporary_path(file())); }
    // The temporary file is what is refused, and the message names it.
    std::string save_error() const {
        // The number is Linux's EISDIR. The path in the message is the temporary one, not file(),
        // so a test comparing with this text also proves that the failure came from the write and
        // not from reading the accounts file.
        return fmt::format("{}: Is a directory (os error 21)", temporary_path(file()).string());
    }

    TempDir dir_;
    // Stores opened through boxed() keep drawing from this source, so queue() and fail_next()
    // called after the opening still decide what the store draws next.
    FakeEntropy entropy_;
};

// ---- names and error texts ----

struct NameCase {
    const char* text;
    // Empty when the name must be accepted.
    std::optional<NameError::Kind> error;
};

TEST(AccountNameRules, AcceptsAndRefusesInOrder) {
    using K = NameError::Kind;
    // Both length limits are tested from each side: 3 and 16 characters pass, 2 and 17 fail.
    // "caf\xc3\xa9" is five bytes, so it passes the length check and fails on its non-ASCII bytes.
    // Reserved names match in any case but only as a whole, so "admins" is allowed.
    const NameCase cases[] = {
        {"abc", {}},
        {"Racer", {}},
        {"r_-9", {}},
        {"abcdefghijklmnop", {}},
        {"ab", K::Length},
        {"", K::Length},
        {"abcdefghijklmnopq", K::Length},
        {"a.", K::Length},  // too short is reported before the bad character
        {"1abc", K::Characters},
        {"a.b", K::Characters},
        {"_abc", K::Characters},
        {"-abc", K::Characters},
        {"ab c", K::Characters},
        {"caf\xc3\xa9", K::Characters},
        {"Admin", K::Reserved},
        {"SYSTEM", K::Reserved},
        {"administrator", K::Reserved},
        {"moderator", K::Reserved},
        {"Server", K::Reserved},
        {"support", K::Reserved},
        {"admins", {}},
    };
    for (const auto& c : cases) {
        auto parsed = AccountName::parse(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->text(), c.text);
            continue;
        }
        // An ASSERT, because error() on the next line may only be called when parsing failed.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().kind, *c.error) << c.text;
    }
}

TEST(AccountNameRules, TextsAndKey) {
    EXPECT_EQ(NameError{NameError::Kind::Length}.to_string(), "name must be 3 to 16 characters");
    EXPECT_EQ(NameError{NameError::Kind::Characters}.to_string(),
              "name has characters other than letters, digits, '_' and '-'");
    EXPECT_EQ(NameError{NameError::Kind::Reserved}.to_string(), "name is reserved");
    // Only letters are folded. Digits, "_" and "-" go into the key unchanged, so "a_b" and "a-b"
    // are different names.
    EXPECT_EQ(name("RaCeR_9-X").key(), "racer_9-x");
    EXPECT_EQ(name("RaCeR_9-X").text(), "RaCeR_9-X");
    EXPECT_EQ(fmt::format("{}", name("Racer")), "Racer");
}

TEST(AccountErrorTexts, Display) {
    EXPECT_EQ(AccountError::name_taken().to_string(), "name already taken");
    EXPECT_EQ(AccountError::not_an_owner().to_string(), "account cannot own companions");
    // The prefix is added by to_string. Code that makes an Internal error passes the bare message,
    // otherwise the prefix would appear twice.
    EXPECT_EQ(AccountError::internal("no user IDs left").to_string(), "account store error: no user IDs left");
}

// ---- creating, saving, verifying ----

TEST_F(Accounts, MissingFileIsAnEmptyStoreAndWritesNothing) {
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(store->next_id(), UserId{1});
    // An empty store has no accounts to number, so opening has no reason to save, and the file
    // first appears with the first successful change.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Accounts, CreateWritesTheSaltFromEntropyAndTheKnownHash) {
    auto store = open_store();
    const std::string salt = "saltsaltsaltsalt";
    // Queued after the opening and right before create, so that the salt drawn by create is these
    // 16 bytes. With the default cost the result is then exactly the hash that the command-line
    // tool printed for the same password and salt, which checks the parameters and the encoding
    // together.
    entropy_.queue(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
    ASSERT_EQ(store->create(name("Racer"), "hunter22"), UserId{1});
    EXPECT_EQ(read_file(file()), fmt::format("Racer 1 {}\n", kHunter22));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask removes the file-type bits that st_mode also carries. What remains must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Accounts, LinesAreSortedByKeyWithCompanionsLast) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("Zed"), "pw-zed"), UserId{1});
    ASSERT_EQ(store->create(name("alice"), "pw-alice"), UserId{2});
    ASSERT_EQ(store->create(name("Mo_9"), "pw-mo"), UserId{3});
    auto companion = store->companion(UserId{1}, 3, std::nullopt);
    ASSERT_TRUE(companion.has_value()) << companion.error().to_string();
    // The default companion name is the owner's stored name, capitals included, followed by "-"
    // and the player number. The ID comes from the same sequence as those of ordinary accounts: 1
    // to 3 are used, so this one is 4.
    EXPECT_EQ(*companion, (VerifiedAccount{name("Zed-3"), UserId{4}}));

    const auto lines = file_lines(file());
    ASSERT_EQ(lines.size(), 4u);
    const std::string hash = R"((\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}))";
    // Byte order of the raw names would put "Mo_9" and "Zed" before "alice"; the keys do not.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("alice 2 " + hash))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Mo_9 3 " + hash))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Zed 1 " + hash))) << lines[2];
    // The key "zed" is a prefix of "zed-3" and therefore sorts before it, which puts this
    // companion right after its owner. The companion field holds the owner's ID and the player
    // number, here 1 and 3, not the owner's name, so it stays right whatever the names are.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("Zed-3 4 " + hash + " companion=1/3"))) << lines[3];
    EXPECT_TRUE(read_file(file()).ends_with("\n"));

    // A second opening reads back what was written.
    auto again = open_store();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->len(), 4u);
    EXPECT_EQ(again->find(UserId{4}), (VerifiedAccount{name("Zed-3"), UserId{4}}));
    EXPECT_EQ(again->verify(name("alice"), "pw-alice"), (VerifiedAccount{name("alice"), UserId{2}}));
}

TEST_F(Accounts, NamesDifferingInCaseAreOneName) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("Racer"), "secret"), UserId{1});
    // "racer" has the same key as "Racer", so it is taken. The lookups below return the stored
    // capitals whatever case was asked for, and the count shows that the refused attempt added
    // nothing.
    EXPECT_EQ(store->create(name("racer"), "other"), std::unexpected(AccountError::name_taken()));
    EXPECT_EQ(store->find_by_name(name("RACER")), (VerifiedAccount{name("Racer"), UserId{1}}));
    EXPECT_EQ(store->find(UserId{1}), (VerifiedAccount{name("Racer"), UserId{1}}));
    EXPECT_EQ(store->find(UserId{2}), std::nullopt);
    EXPECT_EQ(store->find_by_name(name("racers")), std::nullopt);
    EXPECT_EQ(store->len(), 1u);
}

// The name is matched by key but the password byte for byte: the trailing space is part of it, and
// leaving it out must fail. A wrong password, an empty one and an unknown name all give the same
// nullopt, so a caller cannot tell them apart.
TEST_F(Accounts, VerifyMatchesOnlyTheRightPassword) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("Racer"), "pass word "), UserId{1});
    EXPECT_EQ(store->verify(name("racer"), "pass word "), (VerifiedAccount{name("Racer"), UserId{1}}));
    EXPECT_EQ(store->verify(name("Racer"), "pass word"), std::nullopt);
    EXPECT_EQ(store->verify(name("Racer"), ""), std::nullopt);
    EXPECT_EQ(store->verify(name("Nobody"), "pass word "), std::nullopt);
}

// Each hash carries its own cost and output length, and verifying has to follow those and not the
// cost the store was opened with. The second uses m=8192, t=1, p=2 and the third has a 16-byte
// output, both unlike the hashes the store makes itself, so accounts hashed under other settings
// keep working.
TEST_F(Accounts, HashesOfTheArgon2ToolVerify) {
    write_file(file(), fmt::format("hunter 1 {}\nhorse 2 {}\nskater 3 {}\n", kHunter22, kCorrectHorse, kSk8terBoi));
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->verify(name("hunter"), "hunter22"), (VerifiedAccount{name("hunter"), UserId{1}}));
    EXPECT_EQ(store->verify(name("hunter"), "hunter23"), std::nullopt);
    EXPECT_EQ(store->verify(name("horse"), "correct horse"), (VerifiedAccount{name("horse"), UserId{2}}));
    EXPECT_EQ(store->verify(name("horse"), "correct horse "), std::nullopt);
    EXPECT_EQ(store->verify(name("skater"), "Sk8ter Boi"), (VerifiedAccount{name("skater"), UserId{3}}));
    EXPECT_EQ(store->verify(name("skater"), "sk8ter boi"), std::nullopt);
}

TEST_F(Accounts, HashFreshlyMadeByTheArgon2ToolVerifies) {
    FILE* pipe = ::popen("printf 'Tool made 9' | argon2 freshsaltfromcli -id -t 2 -k 19456 -p 1 -l 32 -e 2>/dev/null",
                         "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    // The shell reports the status of the last command in the pipeline, which is argon2. When the
    // tool is not installed that status is not zero, and the test is skipped instead of failing on
    // a machine without it.
    const int status = ::pclose(pipe);
    if (status != 0 || output.empty()) {
        GTEST_SKIP() << "the argon2 command-line tool is not installed (Debian package argon2)";
    }
    // The tool ends its output with a newline and the planted line adds its own. Keeping both
    // would leave an empty second line, which the loader refuses with "no space".
    while (output.ends_with('\n')) {
        output.pop_back();
    }
    write_file(file(), fmt::format("ToolUser 7 {}\n", output));
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->verify(name("tooluser"), "Tool made 9"), (VerifiedAccount{name("ToolUser"), UserId{7}}));
    EXPECT_EQ(store->verify(name("tooluser"), "Tool made 8"), std::nullopt);
}

// The loader checks only the PHC syntax and the algorithm name, so strings without salt and hash
// still load. Such an account can be found and keeps its ID and name, but no password can match
// it; one damaged hash therefore does not stop the store from opening.
TEST_F(Accounts, HashTheLibraryCannotReadLoadsButNeverVerifies) {
    write_file(file(), "broken 1 $argon2id$v=19$m=19456,t=2,p=1\nbare 2 $argon2id\n");
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->verify(name("broken"), ""), std::nullopt);
    EXPECT_EQ(store->verify(name("bare"), "x"), std::nullopt);
    EXPECT_EQ(store->find_by_name(name("bare")), (VerifiedAccount{name("bare"), UserId{2}}));
}

TEST_F(Accounts, EntropyFailureCreatesNothing) {
    auto store = open_store();
    entropy_.fail_next(IoError{IoKind::Other, "no randomness"});
    // The source's message is passed on unchanged inside an Internal error. The failure comes
    // before anything is inserted or saved, so there is neither an account nor a file afterwards.
    EXPECT_EQ(store->create(name("Racer"), "pw"), std::unexpected(AccountError::internal("no randomness")));
    EXPECT_EQ(store->len(), 0u);
    EXPECT_FALSE(fs::exists(file()));
}

// 2147483647 is the largest user ID, so largest plus one no longer fits and every way of adding an
// account must fail, companions included. Asking for "Racer" a second time gives the same error
// and not NameTaken, which shows that the first attempt left no entry behind.
TEST_F(Accounts, UserIdsRunOutAtTheLargest) {
    write_file(file(), fmt::format("big 2147483647 {}\n", kHunter22));
    auto store = open_store();
    ASSERT_TRUE(store);
    const auto out = std::unexpected(AccountError::internal("no user IDs left"));
    EXPECT_EQ(store->next_id(), out);
    EXPECT_EQ(store->create(name("Racer"), "pw"), out);
    EXPECT_EQ(store->create(name("Other"), "pw"), out);
    EXPECT_EQ(store->companion(UserId{2147483647}, 2, std::nullopt), out);
    EXPECT_EQ(store->create(name("Racer"), "pw").error().to_string(), "account store error: no user IDs left");
    EXPECT_EQ(store->len(), 1u);
}

// With IDs 40 and 3 the next is 41. Counting the accounts would give 3, which is in use.
TEST_F(Accounts, NextIdFollowsTheLargestIdNotTheCount) {
    write_file(file(), fmt::format("a_user 40 {}\nb_user 3 {}\n", kHunter22, kHunter22));
    auto store = open_store();
    EXPECT_EQ(store->next_id(), UserId{41});
    EXPECT_EQ(store->create(name("Newbie"), "pw"), UserId{41});
}

// ---- loading ----

struct LoadCase {
    std::string text;
    std::string message;  // after "{path}: "
};

TEST_F(Accounts, LoadingMessages) {
    const std::string h = kHunter22;
    // After the name, a line is split at each single space, so an extra space makes an empty
    // field. "racer  1 HASH" has the fields "", "1" and HASH, and the hash in third place is read
    // as a companion field; "racer  HASH" has an empty user ID instead. Player numbers run from 2
    // to 8, so 1 and 9 are refused. The last case has no line number because accounts without an
    // ID are numbered only once the whole file has been read.
    const std::vector<LoadCase> cases = {
        {"racer\n", "line 1: no space"},
        {"ok_one 1 " + h + "\n\nok_two 2 " + h + "\n", "line 2: no space"},
        {"ab 1 " + h + "\n", "line 1: name must be 3 to 16 characters"},
        {"1abc 1 " + h + "\n", "line 1: name has characters other than letters, digits, '_' and '-'"},
        {"Admin 1 " + h + "\n", "line 1: name is reserved"},
        // A trailing space makes an empty third field; on a companion line, a fourth.
        {"racer 1 " + h + " \n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=3/2 \n", "line 1: too many fields"},
        {"racer  1 " + h + "\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=3/2 x\n", "line 1: too many fields"},
        {"racer 1 " + h + " companion=3/1\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=3/9\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=0/2\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=2147483648/2\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=3\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=3/\n", "line 1: bad companion field"},
        {"racer 1 " + h + " companion=/2\n", "line 1: bad companion field"},
        {"racer 1 " + h + " owner=3/2\n", "line 1: bad companion field"},
        // The companion field is checked before the user ID.
        {"racer x " + h + " companion=3/1\n", "line 1: bad companion field"},
        {"racer x " + h + " companion=3/2\n", "line 1: bad user ID"},
        {"racer 0 " + h + "\n", "line 1: bad user ID"},
        {"racer -1 " + h + "\n", "line 1: bad user ID"},
        {"racer 2147483648 " + h + "\n", "line 1: bad user ID"},
        {"racer 99999999999999999999 " + h + "\n", "line 1: bad user ID"},
        {"racer x " + h + "\n", "line 1: bad user ID"},
        {"racer ++7 " + h + "\n", "line 1: bad user ID"},
        {"racer + " + h + "\n", "line 1: bad user ID"},
        {"racer  " + h + "\n", "line 1: bad user ID"},
        {"racer 1 plain-text\n", "line 1: PHC string does not start with '$'"},
        {"racer plain-text\n", "line 1: PHC string does not start with '$'"},
        {"racer 1 $Argon2id$v=19\n", "line 1: PHC string has an invalid algorithm identifier"},
        {"racer 1 $argon2id$v=19$m=19456,t=2,p=1$bad!salt$aGFzaA\n", "line 1: PHC string has an invalid salt"},
        {"racer 1 $argon2id$v=19$m=19456,,p=1$c2FsdA$aGFzaA\n", "line 1: PHC string has an invalid parameter"},
        {"racer 1 " + h + "$extra\n", "line 1: PHC string has too many fields"},
        {"racer 1 " + std::string(kArgon2i) + "\n", "line 1: not an Argon2id hash"},
        {"racer 1 " + std::string(kArgon2d) + "\n", "line 1: not an Argon2id hash"},
        {"racer 1 $scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA\n", "line 1: not an Argon2id hash"},
        {"racer 1 " + h + "\nother 1 " + h + "\n", "line 2: duplicate user ID"},
        {"racer 1 " + h + "\nRACER 2 " + h + "\n", "line 2: duplicate name"},
        {"racer " + h + "\nRacer 2 " + h + "\n", "line 2: duplicate name"},
        {"racer 2 " + h + "\nRACER " + h + "\n", "line 2: duplicate name"},
        {"racer " + h + "\nrAcEr " + h + "\n", "line 2: duplicate name"},
        // The ID is checked before the name.
        {"racer 1 " + h + "\nracer 1 " + h + "\n", "line 2: duplicate user ID"},
        {"one_a 1 " + h + "\r\ntwo_b 2 " + h + "\r\nab 3 " + h + "\r\n",
         "line 3: name must be 3 to 16 characters"},
        {"big 2147483647 " + h + "\nwaiting " + h + "\n", "account store error: no user IDs left"},
    };
    // open_error rewrites the file for each case, so the cases do not depend on each other or on
    // their order.
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(c.text), file().string() + ": " + c.message) << c.text;
    }
}

TEST_F(Accounts, LoadingDoesNotRewriteAGoodFile) {
    // Covers what the loader accepts but the store does not write itself: an unsorted file, a "+"
    // before a number, both in the ID and in the companion field, and a "\r\n" ending.
    const std::string text = fmt::format("zed 1 {}\nalice +7 {}\ncompo 8 {} companion=+7/8\r\n", kHunter22,
                                         kCorrectHorse, kSk8terBoi);
    write_file(file(), text);
    auto store = open_store();
    ASSERT_TRUE(store);
    // Only numbering an account makes opening save the file. Here all three accounts have IDs, so
    // the text must stay exactly as it was, even though it is not in canonical form.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(store->find(UserId{7}), (VerifiedAccount{name("alice"), UserId{7}}));
    EXPECT_EQ(store->find(UserId{8}), (VerifiedAccount{name("compo"), UserId{8}}));
    // The companion link was read: owner 7 player 8 is this account.
    EXPECT_EQ(store->companion(UserId{7}, 8, std::nullopt), (VerifiedAccount{name("compo"), UserId{8}}));

    // The next save writes the canonical form: "+7" as 7, sorted, "\n" endings.
    ASSERT_TRUE(store->set_password(UserId{1}, "new").has_value());
    const auto lines = file_lines(file());
    ASSERT_EQ(lines.size(), 3u);
    // The hashes of accounts that were not changed are written back as they were read, with their
    // own costs. Only zed, whose password was set, gets a new one, so its line is checked only up
    // to the algorithm name.
    EXPECT_EQ(lines[0], fmt::format("alice 7 {}", kCorrectHorse));
    EXPECT_EQ(lines[1], fmt::format("compo 8 {} companion=7/8", kSk8terBoi));
    EXPECT_TRUE(lines[2].starts_with("zed 1 $argon2id$")) << lines[2];
}

TEST_F(Accounts, AccountsWithoutIdAreNumberedInFileOrderAndSaved) {
    // The missing IDs start above the largest in the whole file, including lines further down: zed
    // has 5, so racer gets 6 and Alice 7. They are given in the order of the lines, although the
    // saved file then puts Alice first by key.
    write_file(file(), fmt::format("racer {}\nzed 5 {}\nAlice {}\n", kHunter22, kCorrectHorse, kSk8terBoi));
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->find_by_name(name("racer")), (VerifiedAccount{name("racer"), UserId{6}}));
    EXPECT_EQ(store->find_by_name(name("alice")), (VerifiedAccount{name("Alice"), UserId{7}}));
    EXPECT_EQ(read_file(file()),
              fmt::format("Alice 7 {}\nracer 6 {}\nzed 5 {}\n", kSk8terBoi, kHunter22, kCorrectHorse));
    EXPECT_EQ(store->verify(name("racer"), "hunter22"), (VerifiedAccount{name("racer"), UserId{6}}));
}

TEST_F(Accounts, NumberingThatCannotBeSavedFailsTheOpening) {
    const std::string text = fmt::format("racer {}\n", kHunter22);
    // Blocking the temporary path first does no harm to the setup, because open_error writes the
    // accounts file directly. The load itself succeeds; it is the save after numbering that fails,
    // and the untouched file can be numbered again at a later opening.
    break_saves();
    EXPECT_EQ(open_error(text), save_error());
    EXPECT_EQ(read_file(file()), text);
}

TEST_F(Accounts, FileErrors) {
    // An oversized file is refused before it is read; a sparse one costs nothing to make.
    write_file(file(), "");
    // One byte over the limit, 67108865, is the smallest size that must be refused.
    fs::resize_file(file(), kLargeStateFileLimit + 1);
    auto large = MemoryAccounts::open(file(), entropy_.boxed());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), file().string() + " is larger than 67108864 bytes");

    // The oversized file has to go first, since a directory cannot be created under a name that a
    // file already has.
    fs::remove(file());
    fs::create_directory(file());
    auto directory = MemoryAccounts::open(file(), entropy_.boxed());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), file().string() + ": Is a directory (os error 21)");
}

// ---- failed saves ----

TEST_F(Accounts, FailedCreateLeavesMemoryAndFileAsBefore) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("Racer"), "pw"), UserId{1});
    const std::string before = read_file(file());
    break_saves();
    const auto failed = store->create(name("Second"), "pw");
    EXPECT_EQ(failed, std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(failed.error().to_string(), "account store error: " + save_error());
    EXPECT_EQ(store->find_by_name(name("Second")), std::nullopt);
    EXPECT_EQ(store->find(UserId{2}), std::nullopt);
    EXPECT_EQ(store->len(), 1u);
    // Without a ledger a failed create uses up no ID, because the next one is worked out from the
    // accounts in memory and the new account was taken out again. With a ledger the ID would be
    // skipped.
    EXPECT_EQ(store->next_id(), UserId{2});
    EXPECT_EQ(read_file(file()), before);

    // Nothing of the failed attempt lingers: the same name and ID are free afterwards.
    mend_saves();
    EXPECT_EQ(store->create(name("Second"), "pw"), UserId{2});
}

// A file the loader would refuse is never written: every kind of change fails as on a full
// disk and leaves memory and file as they were.
TEST_F(Accounts, ChangesOverTheFileLimitAreRefusedAndUndone) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{2}}));
    const std::string before = read_file(file());
    // Leaves room for five more bytes. A new account line needs far more, and the rename below
    // adds nine, from the 7 characters of "racer-2" to the 16 of "a-much-longer-nm", so each of
    // the three changes goes over the limit.
    store->set_file_limit(before.size() + 5);
    const std::string refusal =
        fmt::format("{}: would be larger than {} bytes", file().string(), before.size() + 5);
    EXPECT_EQ(store->create(name("Second"), "pw"), std::unexpected(AccountError::internal(refusal)));
    EXPECT_EQ(store->companion(UserId{1}, 3, std::nullopt), std::unexpected(AccountError::internal(refusal)));
    ::testing::internal::CaptureStderr();
    const auto renamed = store->companion(UserId{1}, 2, name("a-much-longer-nm"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(refusal));
    // A rename that fails is not an error for the caller: the companion comes back under its old
    // name and the reason goes to standard error only. Creating an account or a companion has
    // nothing to fall back on and returns the error.
    EXPECT_EQ(renamed, (VerifiedAccount{name("racer-2"), UserId{2}}));
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(store->next_id(), UserId{3});
    EXPECT_EQ(read_file(file()), before);
    // A new store has the default limit again, so this checks that the file left behind is
    // complete and readable.
    auto reopened = MemoryAccounts::open(file(), entropy_.boxed());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*reopened)->len(), 2u);
    // Within the limit, changes still go through (a new hash is as long as the old one).
    EXPECT_TRUE(store->set_password(UserId{1}, "another"));
}

TEST_F(Accounts, FailedSetPasswordKeepsTheOldHash) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("Racer"), "old password"), UserId{1});
    const std::string before = read_file(file());
    break_saves();
    EXPECT_EQ(store->set_password(UserId{1}, "new password"), std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(read_file(file()), before);
    // The comparison above covers the file; this covers memory. The old hash must be back in both,
    // or a password would work until the next restart and then stop.
    EXPECT_EQ(store->verify(name("Racer"), "old password"), (VerifiedAccount{name("Racer"), UserId{1}}));
    EXPECT_EQ(store->verify(name("Racer"), "new password"), std::nullopt);
}

TEST_F(Accounts, FailedCompanionIsNotMade) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    const std::string before = read_file(file());
    break_saves();
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(store->find_by_name(name("racer-2")), std::nullopt);
    EXPECT_EQ(read_file(file()), before);
    mend_saves();
    // The failed attempt held on to neither the name nor the ID, so the same call now gives the
    // result it would have given the first time.
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{2}}));
}

TEST_F(Accounts, FailedRenameKeepsTheCompanionsName) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{2}}));
    const std::string before = read_file(file());
    break_saves();
    ::testing::internal::CaptureStderr();
    const auto kept = store->companion(UserId{1}, 2, name("Sidekick"));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept, (VerifiedAccount{name("racer-2"), UserId{2}}));
    // The warning names the companion as it is still stored, then the name it was asked to take,
    // then the full error text with its prefix.
    EXPECT_EQ(warning, "companion racer-2 keeps its name, not renamed to Sidekick: account store error: " +
                           save_error() + "\n");
    EXPECT_EQ(store->find_by_name(name("sidekick")), std::nullopt);
    EXPECT_EQ(store->find(UserId{2}), (VerifiedAccount{name("racer-2"), UserId{2}}));
    EXPECT_EQ(read_file(file()), before);

    // The link survived the undo: the next call still finds the companion and can rename it.
    mend_saves();
    EXPECT_EQ(store->companion(UserId{1}, 2, name("Sidekick")), (VerifiedAccount{name("Sidekick"), UserId{2}}));
    EXPECT_EQ(store->find_by_name(name("racer-2")), std::nullopt);
}

// ---- passwords and companions ----

TEST_F(Accounts, SetPasswordOnlyForOrdinaryAccounts) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "first"), UserId{1});
    ASSERT_TRUE(store->set_password(UserId{1}, "second").has_value());
    EXPECT_EQ(store->verify(name("racer"), "first"), std::nullopt);
    EXPECT_EQ(store->verify(name("racer"), "second"), (VerifiedAccount{name("racer"), UserId{1}}));

    ASSERT_TRUE(store->companion(UserId{1}, 2, std::nullopt).has_value());
    // ID 2 is a companion and ID 3 does not exist. Both give the same error, so the caller does
    // not learn which it was. A companion's password cannot be set here at all.
    EXPECT_EQ(store->set_password(UserId{2}, "x"), std::unexpected(AccountError::not_an_owner()));
    EXPECT_EQ(store->set_password(UserId{3}, "x"), std::unexpected(AccountError::not_an_owner()));
}

TEST_F(Accounts, CompanionNames) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_EQ(store->create(name("abcdefghijklmnop"), "pw"), UserId{2});
    ASSERT_EQ(store->create(name("Racer-3"), "pw"), UserId{3});

    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{4}}));
    // A taken name, in any case, moves on to the numbered ones.
    EXPECT_EQ(store->companion(UserId{1}, 3, std::nullopt), (VerifiedAccount{name("racer-3-1"), UserId{5}}));
    // The suffix must fit within 16 characters, so the owner's name is cut to make room: 14
    // letters and "-2" make exactly 16. Player 8 starts from the same 14 letters, and only the
    // number keeps the two names apart.
    EXPECT_EQ(store->companion(UserId{2}, 2, std::nullopt), (VerifiedAccount{name("abcdefghijklmn-2"), UserId{6}}));
    EXPECT_EQ(store->companion(UserId{2}, 8, std::nullopt), (VerifiedAccount{name("abcdefghijklmn-8"), UserId{7}}));
    // The same owner and player give the same account again.
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{4}}));
    // Three created accounts and four companions. The repeated call for player 2 returned the
    // existing account and added none.
    EXPECT_EQ(store->len(), 7u);
    EXPECT_THAT(read_file(file()), HasSubstr(" companion=1/2\n"));
    EXPECT_THAT(read_file(file()), HasSubstr(" companion=1/3\n"));
}

TEST_F(Accounts, CompanionTakesTheDesiredNameWhenFree) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_EQ(store->create(name("Taken"), "pw"), UserId{2});
    EXPECT_EQ(store->companion(UserId{1}, 2, name("Buddy")), (VerifiedAccount{name("Buddy"), UserId{3}}));
    // For a companion that does not exist yet, a taken name is passed over without an error and
    // the default name is used. "taken" counts as taken because its key is that of "Taken".
    EXPECT_EQ(store->companion(UserId{1}, 3, name("taken")), (VerifiedAccount{name("racer-3"), UserId{4}}));
}

TEST_F(Accounts, CompanionRenames) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_EQ(store->create(name("Other"), "pw"), UserId{2});
    ASSERT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{3}}));

    // A change of case only.
    EXPECT_EQ(store->companion(UserId{1}, 2, name("Racer-2")), (VerifiedAccount{name("Racer-2"), UserId{3}}));
    // The key is "racer-2" before and after, so the companion's own entry must not count as a name
    // clash, and the lookup has to show the new capitals.
    EXPECT_EQ(store->find_by_name(name("racer-2")), (VerifiedAccount{name("Racer-2"), UserId{3}}));
    EXPECT_THAT(read_file(file()), HasSubstr("Racer-2 3 "));

    // A new, free name.
    EXPECT_EQ(store->companion(UserId{1}, 2, name("Wingman")), (VerifiedAccount{name("Wingman"), UserId{3}}));
    EXPECT_EQ(store->find_by_name(name("racer-2")), std::nullopt);
    EXPECT_EQ(store->find(UserId{3}), (VerifiedAccount{name("Wingman"), UserId{3}}));
    EXPECT_THAT(read_file(file()), HasSubstr("Wingman 3 "));
    // A rename to another key must remove the old entry as well as add the new one. If the old one
    // stayed, the file would hold the same user ID twice and could not be opened again.
    EXPECT_THAT(read_file(file()), ::testing::Not(HasSubstr("racer-2")));

    // A name of another account: refused with a warning, the companion is still returned.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store->companion(UserId{1}, 2, name("OTHER")), (VerifiedAccount{name("Wingman"), UserId{3}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "companion Wingman keeps its name, not renamed to OTHER: name already taken\n");
    EXPECT_EQ(store->find_by_name(name("other")), (VerifiedAccount{name("Other"), UserId{2}}));

    // No desired name, or the same one: nothing changes and nothing is written.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("Wingman"), UserId{3}}));
    EXPECT_EQ(store->companion(UserId{1}, 2, name("Wingman")), (VerifiedAccount{name("Wingman"), UserId{3}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Accounts, CompanionOwnerMustBeAnOrdinaryAccount) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_TRUE(store->companion(UserId{1}, 2, std::nullopt).has_value());
    // ID 2 is itself a companion and ID 9 does not exist. Ownership is therefore only one level
    // deep, which is what lets removing an owner and its direct companions leave no account behind
    // without an owner.
    EXPECT_EQ(store->companion(UserId{2}, 2, std::nullopt), std::unexpected(AccountError::not_an_owner()));
    EXPECT_EQ(store->companion(UserId{9}, 2, std::nullopt), std::unexpected(AccountError::not_an_owner()));
    EXPECT_EQ(store->len(), 2u);
}

TEST_F(Accounts, CompanionWithEveryNameTakenFails) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_TRUE(store->create(name("racer-2"), "pw").has_value());
    // Together with "racer-2" these are the ten names tried for player 2: the plain one, then "-1"
    // to "-9" added to it. With all of them taken the call gives up with NameTaken, although user
    // IDs are still left.
    for (int k = 1; k <= 9; ++k) {
        ASSERT_TRUE(store->create(name(fmt::format("racer-2-{}", k)), "pw").has_value());
    }
    const std::size_t before = store->len();
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), std::unexpected(AccountError::name_taken()));
    EXPECT_EQ(store->len(), before);
}

TEST_F(Accounts, CompanionPasswordIsNeitherEmptyNorTheOwners) {
    auto store = open_store();
    ASSERT_EQ(store->create(name("racer"), "pw"), UserId{1});
    ASSERT_TRUE(store->companion(UserId{1}, 2, std::nullopt).has_value());
    // The caller never gives a password for a companion, so neither the owner's password nor an
    // empty one may open it.
    EXPECT_EQ(store->verify(name("racer-2"), "pw"), std::nullopt);
    EXPECT_EQ(store->verify(name("racer-2"), ""), std::nullopt);
    const auto lines = file_lines(file());
    ASSERT_EQ(lines.size(), 2u);
    auto hash_of = [](const std::string& line) { return line.substr(line.rfind('$')); };
    EXPECT_NE(hash_of(lines[0]), hash_of(lines[1]));
}

// ---- concurrency ----

// Hands out fake bytes and tells when a draw happened, i.e. when hashing is about to begin.
class SignallingEntropy final : public Entropy {
public:
    explicit SignallingEntropy(std::shared_ptr<std::promise<void>> drawn) : drawn_(std::move(drawn)) {}
    std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) override {
        auto filled = inner_.fill(buffer);
        // Only the first draw is signalled. A promise can be set once and a second set_value would
        // throw, so the pointer is cleared after use and later draws skip this block. The signal
        // comes after the bytes are filled in, so the waiting thread wakes when the hash is about
        // to start.
        if (drawn_) {
            drawn_->set_value();
            drawn_.reset();
        }
        return filled;
    }

private:
    FakeEntropy inner_;
    std::shared_ptr<std::promise<void>> drawn_;
};

TEST_F(Accounts, LookupsDoNotWaitForAHashInProgress) {
    write_file(file(), fmt::format("racer 1 {}\n", kHunter22));
    auto drawn = std::make_shared<std::promise<void>>();
    auto salt_drawn = drawn->get_future();
    // A slow hash (five times the usual cost) leaves a wide window to look up in.
    auto opened = MemoryAccounts::open(file(), std::make_unique<SignallingEntropy>(drawn), Argon2Cost{19456, 10, 1});
    // Checked before the thread is started. An ASSERT that returned while the thread was still
    // joinable would end the whole test program.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto store = *opened;

    std::atomic<bool> created{false};
    std::thread creator([&] {
        EXPECT_EQ(store->create(name("Newcomer"), "pw"), UserId{2});
        created = true;
    });
    // Without this wait the lookups could finish before the other thread had begun, and the test
    // would pass without proving anything.
    salt_drawn.wait();
    const auto found = store->find(UserId{1});
    const auto by_name = store->find_by_name(name("RACER"));
    // Expected to be 2 while the other thread is creating an account that will also get 2: the ID
    // is given out when the account is inserted after hashing, not reserved before.
    const auto next = store->next_id();
    // Read before the join. If created is still false here, the three lookups returned while the
    // hash was running; had they waited for it, the flag would most likely be set already.
    const bool create_was_running = !created.load();
    creator.join();

    EXPECT_TRUE(create_was_running) << "a lookup waited for the hash";
    EXPECT_EQ(found, (VerifiedAccount{name("racer"), UserId{1}}));
    EXPECT_EQ(by_name, (VerifiedAccount{name("racer"), UserId{1}}));
    EXPECT_EQ(next, UserId{2});
    EXPECT_EQ(store->find(UserId{2}), (VerifiedAccount{name("Newcomer"), UserId{2}}));
}

TEST_F(Accounts, ConcurrentCreatesOfOneNameMakeOneAccount) {
    auto store = open_store();
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    std::atomic<int> taken{0};
    // Hashing runs without the accounts lock, so all four threads can be busy with the same name
    // at once. Which one wins has to be settled under the lock when the account is inserted. An
    // error other than NameTaken is counted nowhere, so the totals of 1 and 3 would not be
    // reached.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto result = store->create(name("Racer"), "pw");
            if (result) {
                ++made;
            } else if (result.error() == AccountError::name_taken()) {
                ++taken;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(taken.load(), 3);
    EXPECT_EQ(store->len(), 1u);
}

// ---- the user-ID ledger and removing accounts ----

class AccountsWithLedger : public Accounts {
protected:
    // A file of its own next to the accounts file, so that writes to the one can be made to fail
    // while the other still works.
    fs::path ledger_file() const { return dir_.path() / "user-ids.txt"; }

    // The store on its file with the ledger in use, as start-up opens them. A cheap Argon2 cost:
    // these tests are about IDs, not hashes.
    std::shared_ptr<MemoryAccounts> open_with_ledger() {
        // The three values are memory in KiB, passes and lanes. 8 KiB is the least memory that
        // Argon2 allows for one lane.
        auto store = MemoryAccounts::open(file(), entropy_.boxed(), Argon2Cost{8, 1, 1});
        EXPECT_TRUE(store.has_value()) << store.error();
        auto ledger = UserIdLedger::open(ledger_file());
        EXPECT_TRUE(ledger.has_value()) << ledger.error();
        if (!store || !ledger) {
            return nullptr;
        }
        // The accounts are loaded before the ledger is handed over, because use_ledger has to
        // raise it above every ID in the store and may number accounts again. From here on the
        // store owns the ledger.
        auto used = (*store)->use_ledger(std::move(*ledger));
        EXPECT_TRUE(used.has_value()) << (used ? "" : used.error().to_string());
        return *store;
    }
    // Blocks only the ledger's temporary file. The accounts file can still be saved, so a test can
    // choose which of the two writes of one operation fails.
    void break_ledger() { fs::create_directory(temporary_path(ledger_file())); }
    void mend_ledger() { fs::remove(temporary_path(ledger_file())); }
    // As with the accounts file, the refused temporary file is what the message names.
    std::string ledger_error() const {
        return fmt::format("{}: Is a directory (os error 21)", temporary_path(ledger_file()).string());
    }
    // An owner "racer" (1) with companions for players 3 and 2 (made in that order: 2 and 3),
    // and another account "other" (4).
    std::shared_ptr<MemoryAccounts> owner_with_companions() {
        // The IDs run opposite to the player numbers, player 3 having ID 2 and player 2 having ID
        // 3, so that a list ordered by ID can be told from one ordered by player number.
        write_file(file(), fmt::format("racer 1 {0}\nracer-3 2 {0} companion=1/3\nracer-2 3 {0} companion=1/2\n"
                                       "other 4 {0}\n",
                                       kHunter22));
        return open_with_ledger();
    }
};

TEST_F(AccountsWithLedger, UseLedgerRaisesItAboveEveryIdAtOnce) {
    write_file(file(), fmt::format("a_user 7 {0}\nb_user 3 {0}\n", kHunter22));
    auto store = open_with_ledger();
    // The ledger file did not exist. The largest ID in the store is 7, so using the ledger writes
    // 8 before any account is created.
    EXPECT_EQ(read_file(ledger_file()), "next 8\n");
    EXPECT_EQ(store->next_id(), UserId{8});
    EXPECT_EQ(store->create(name("Newbie"), "pw"), UserId{8});
    EXPECT_EQ(read_file(ledger_file()), "next 9\n");
}

TEST_F(AccountsWithLedger, NewIdsStartAtTheLedgersFloor) {
    write_file(file(), fmt::format("a_user 3 {}\n", kHunter22));
    write_file(ledger_file(), "next 20\ndeleted 40 1\n");
    auto store = open_with_ledger();
    // The highest of three limits wins: 4 from the largest ID in the store, 20 from the ledger's
    // "next", and 41 from the deleted ID 40.
    EXPECT_EQ(store->next_id(), UserId{41});
    EXPECT_EQ(store->create(name("Newbie"), "pw"), UserId{41});
    EXPECT_EQ(store->companion(UserId{41}, 2, std::nullopt), (VerifiedAccount{name("Newbie-2"), UserId{42}}));
    EXPECT_EQ(read_file(ledger_file()), "next 43\ndeleted 40 1\n");
    EXPECT_EQ(store->deleted_users(), std::set<UserId>{UserId{40}});
}

TEST_F(AccountsWithLedger, UseLedgerThatCannotBeWrittenFails) {
    write_file(file(), fmt::format("a_user 7 {}\n", kHunter22));
    auto store = open_store();
    break_ledger();
    auto ledger = UserIdLedger::open(ledger_file());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(store->use_ledger(std::move(*ledger)), std::unexpected(AccountError::internal(ledger_error())));
    // A ledger that could not be raised counts as not in use: no file has appeared, and the store
    // reports no deleted IDs. A caller has to treat this as a failed start, since nothing would
    // then keep old IDs from being given out again.
    EXPECT_FALSE(fs::exists(ledger_file()));
    EXPECT_TRUE(store->deleted_users().empty());
}

TEST_F(AccountsWithLedger, IdsAreNeverHandedOutAgainAfterARemoveAndAReopen) {
    auto store = open_with_ledger();
    ASSERT_EQ(store->create(name("first"), "pw"), UserId{1});
    ASSERT_EQ(store->create(name("second"), "pw"), UserId{2});
    ASSERT_EQ(store->companion(UserId{2}, 2, std::nullopt), (VerifiedAccount{name("second-2"), UserId{3}}));
    // The largest IDs go: without the ledger, largest + 1 would hand 2 out again.
    ASSERT_TRUE(store->remove_account(UserId{2}, 1'800'000'000));
    EXPECT_EQ(read_file(ledger_file()), "next 4\ndeleted 2 1800000000\ndeleted 3 1800000000\n");
    // Drops the first store, so what follows can know about the removed IDs only from the files,
    // as after a restart.
    store.reset();

    auto reopened = open_with_ledger();
    EXPECT_EQ(reopened->users(), std::set<UserId>{UserId{1}});
    EXPECT_EQ(reopened->deleted_users(), (std::set<UserId>{UserId{2}, UserId{3}}));
    // The only account left has ID 1, so the accounts file alone would lead to 2. The ledger's
    // "next 4" is what keeps the removed IDs 2 and 3 from passing to a new user.
    EXPECT_EQ(reopened->create(name("third"), "pw"), UserId{4});
    EXPECT_EQ(reopened->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("first-2"), UserId{5}}));
}

TEST_F(AccountsWithLedger, RemoveAccountTakesTheOwnerAndEveryCompanion) {
    auto store = owner_with_companions();
    EXPECT_EQ(store->companions_of(UserId{1}),
              (std::vector<VerifiedAccount>{{name("racer-2"), UserId{3}}, {name("racer-3"), UserId{2}}}));
    EXPECT_EQ(store->owner_of(UserId{2}), UserId{1});
    EXPECT_EQ(store->owner_of(UserId{1}), std::nullopt);
    EXPECT_EQ(store->owner_of(UserId{99}), std::nullopt);

    const auto removed = store->remove_account(UserId{1}, 500);
    ASSERT_TRUE(removed) << removed.error().to_string();
    // The owner comes first, then the companions by player number, hence IDs 1, 3, 2. The ledger
    // checked further down lists the same three in the order of their IDs.
    EXPECT_EQ(*removed, (std::vector<VerifiedAccount>{
                            {name("racer"), UserId{1}}, {name("racer-2"), UserId{3}}, {name("racer-3"), UserId{2}}}));
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{4}});
    EXPECT_EQ(store->len(), 1u);
    for (std::uint32_t gone : {1u, 2u, 3u}) {
        EXPECT_EQ(store->find(UserId{gone}), std::nullopt) << gone;
    }
    EXPECT_EQ(store->find_by_name(name("racer-2")), std::nullopt);
    EXPECT_TRUE(store->companions_of(UserId{1}).empty());
    EXPECT_EQ(store->verify(name("racer"), "hunter22"), std::nullopt);
    EXPECT_EQ(file_lines(file()), std::vector<std::string>{fmt::format("other 4 {}", kHunter22)});
    EXPECT_EQ(read_file(ledger_file()), "next 5\ndeleted 1 500\ndeleted 2 500\ndeleted 3 500\n");
    EXPECT_EQ(store->deleted_users(), (std::set<UserId>{UserId{1}, UserId{2}, UserId{3}}));

    // No companion link to the removed owner survives: nothing can be made or found under it.
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), std::unexpected(AccountError::not_an_owner()));
    // The names are free again, under new IDs.
    EXPECT_EQ(store->create(name("racer"), "pw"), UserId{5});
    // Companion links are kept by the owner's ID and not by name, so the new racer, now 5,
    // inherits nothing from the old one.
    EXPECT_TRUE(store->companions_of(UserId{5}).empty());
}

TEST_F(AccountsWithLedger, RemoveAccountIsForOrdinaryAccountsOnly) {
    auto store = owner_with_companions();
    const std::string before = read_file(file());
    EXPECT_EQ(store->remove_account(UserId{2}, 1), std::unexpected(AccountError::not_an_owner()));
    EXPECT_EQ(store->remove_account(UserId{77}, 1), std::unexpected(AccountError::not_an_owner()));
    EXPECT_EQ(store->len(), 4u);
    EXPECT_EQ(read_file(file()), before);
    // The check for an ordinary account comes before the ledger is touched, so a refused removal
    // records no deletion.
    EXPECT_EQ(read_file(ledger_file()), "next 5\n");
}

TEST_F(AccountsWithLedger, RemoveAccountWithoutALedgerStillRemoves) {
    write_file(file(), fmt::format("racer 1 {0}\nracer-2 2 {0} companion=1/2\nother 3 {0}\n", kHunter22));
    auto store = open_store();
    EXPECT_EQ(store->remove_account(UserId{1}, 1),
              (std::vector<VerifiedAccount>{{name("racer"), UserId{1}}, {name("racer-2"), UserId{2}}}));
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{3}});
    // Deletions are remembered only in a ledger. Without one the removal works, but the store has
    // nothing to report here and keeps no record that the IDs were ever used.
    EXPECT_TRUE(store->deleted_users().empty());
    EXPECT_FALSE(fs::exists(ledger_file()));
}

TEST_F(AccountsWithLedger, ARemoveTheLedgerCannotRecordChangesNothing) {
    auto store = owner_with_companions();
    const std::string before = read_file(file());
    break_ledger();
    // The ledger is written first, so when that fails the accounts file has not been touched. The
    // other order could lose an account without a record of its ID, which might then be given to
    // somebody else.
    EXPECT_EQ(store->remove_account(UserId{1}, 9), std::unexpected(AccountError::internal(ledger_error())));
    EXPECT_EQ(store->len(), 4u);
    EXPECT_EQ(store->companions_of(UserId{1}).size(), 2u);
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(read_file(ledger_file()), "next 5\n");
    EXPECT_TRUE(store->deleted_users().empty());
}

TEST_F(AccountsWithLedger, ARemoveTheAccountsFileCannotTakeIsTakenBackFromTheLedger) {
    auto store = owner_with_companions();
    const std::string before = read_file(file());
    break_saves();
    // Here the ledger accepts the three deletions and then the accounts file cannot be written.
    // The store has to put its accounts back in memory and write the ledger once more without the
    // deletions, which works because only the accounts file's temporary path is blocked.
    EXPECT_EQ(store->remove_account(UserId{1}, 9), std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(store->len(), 4u);
    EXPECT_EQ(store->find(UserId{1}), (VerifiedAccount{name("racer"), UserId{1}}));
    EXPECT_EQ(store->companions_of(UserId{1}),
              (std::vector<VerifiedAccount>{{name("racer-2"), UserId{3}}, {name("racer-3"), UserId{2}}}));
    // The accounts and their links are checked from both sides, from owner to companions and from
    // companion to owner, since the undo has to restore the separate indexes that answer each
    // question.
    EXPECT_EQ(store->owner_of(UserId{3}), UserId{1});
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(read_file(ledger_file()), "next 5\n");
    EXPECT_TRUE(store->deleted_users().empty());

    // Everything still works as before the attempt.
    mend_saves();
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), (VerifiedAccount{name("racer-2"), UserId{3}}));
    EXPECT_TRUE(store->remove_account(UserId{1}, 10));
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{4}});
}

TEST_F(AccountsWithLedger, AFailedRemoveKeepsADeletionRecordedBefore) {
    // A deletion cut short: the ledger has it, the accounts file still holds the account.
    write_file(file(), fmt::format("racer 1 {0}\nracer-2 2 {0} companion=1/2\n", kHunter22));
    write_file(ledger_file(), "next 3\ndeleted 1 100\n");
    auto store = open_with_ledger();
    break_saves();
    EXPECT_FALSE(store->remove_account(UserId{1}, 200));
    // Only what this attempt added is taken back, the record for ID 2. The one for ID 1 was there
    // before, and withdrawing it would forget a deletion that had really been decided.
    EXPECT_EQ(read_file(ledger_file()), "next 3\ndeleted 1 100\n");
    EXPECT_EQ(store->deleted_users(), std::set<UserId>{UserId{1}});
    mend_saves();
    EXPECT_TRUE(store->remove_account(UserId{1}, 200));
    // Completing the removal keeps the first time recorded for ID 1, 100, and does not replace it
    // with 200. Only ID 2 gets the new time.
    EXPECT_EQ(read_file(ledger_file()), "next 3\ndeleted 1 100\ndeleted 2 200\n");
}

TEST_F(AccountsWithLedger, ANewAccountRaisesTheLedgerBeforeItIsSaved) {
    auto store = open_with_ledger();
    ASSERT_EQ(store->create(name("first"), "pw"), UserId{1});
    EXPECT_EQ(read_file(ledger_file()), "next 2\n");

    // The ledger cannot be raised: no account.
    const std::string accounts_before = read_file(file());
    break_ledger();
    // The ledger goes first here too: when it cannot be raised, the account is not created and the
    // accounts file is not written.
    EXPECT_EQ(store->create(name("second"), "pw"), std::unexpected(AccountError::internal(ledger_error())));
    EXPECT_EQ(store->companion(UserId{1}, 2, std::nullopt), std::unexpected(AccountError::internal(ledger_error())));
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(read_file(file()), accounts_before);
    EXPECT_EQ(read_file(ledger_file()), "next 2\n");
    mend_ledger();

    // The ledger is raised but the accounts file does not take the account: memory and file
    // are as before, and the ID is skipped as after a crash between the two.
    break_saves();
    EXPECT_EQ(store->create(name("second"), "pw"), std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(store->find_by_name(name("second")), std::nullopt);
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(read_file(file()), accounts_before);
    // The ledger moved from 2 to 3 for ID 2 before the save failed, and it is not lowered again. A
    // skipped number does no harm, while lowering it could let an ID be used twice; the next
    // create therefore gets 3.
    EXPECT_EQ(read_file(ledger_file()), "next 3\n");
    mend_saves();
    EXPECT_EQ(store->create(name("second"), "pw"), UserId{3});
}

TEST_F(AccountsWithLedger, ReserveIdsBelowRaisesTheFloorAndTheLedger) {
    write_file(file(), fmt::format("a_user 3 {}\n", kHunter22));
    auto store = open_with_ledger();
    ASSERT_TRUE(store->reserve_ids_below(100));
    EXPECT_EQ(store->next_id(), UserId{100});
    EXPECT_EQ(read_file(ledger_file()), "next 100\n");
    ASSERT_TRUE(store->reserve_ids_below(50));  // never lowers
    EXPECT_EQ(store->next_id(), UserId{100});
    EXPECT_EQ(store->create(name("Newbie"), "pw"), UserId{100});

    break_ledger();
    EXPECT_EQ(store->reserve_ids_below(500), std::unexpected(AccountError::internal(ledger_error())));
    // The failed reservation of 500 must not stay in memory either. The next ID is still one above
    // the 100 just created.
    EXPECT_EQ(store->next_id(), UserId{101});
    EXPECT_EQ(read_file(ledger_file()), "next 101\n");
}

TEST_F(AccountsWithLedger, ReserveIdsBelowWorksWithoutALedgerToo) {
    auto store = open_store();
    ASSERT_TRUE(store->reserve_ids_below(12));
    // Without a ledger the floor is held by the store itself, so it applies to this object only
    // and is gone after a restart.
    EXPECT_EQ(store->next_id(), UserId{12});
    EXPECT_FALSE(fs::exists(ledger_file()));
}

TEST_F(AccountsWithLedger, NoUserIdsLeftPastTheLargestWhateverSetTheFloor) {
    auto store = open_store();
    ASSERT_TRUE(store->reserve_ids_below(kUserIdsSpent));
    EXPECT_EQ(store->next_id(), std::unexpected(AccountError::internal("no user IDs left")));

    write_file(ledger_file(), "next 2147483647\n");
    // A second store on the same path. The first one created no account and had no ledger, so its
    // spent floor was not written anywhere and does not carry over.
    auto with_ledger = open_with_ledger();
    EXPECT_EQ(with_ledger->create(name("last"), "pw"), UserId{UserId::kMax});
    // One past the largest ID, which is how the ledger records that none are left. The last ID
    // itself, 2147483647, could still be given out.
    EXPECT_EQ(read_file(ledger_file()), "next 2147483648\n");
    EXPECT_EQ(with_ledger->create(name("onemore"), "pw"),
              std::unexpected(AccountError::internal("no user IDs left")));
    // Removing the last account does not free its ID.
    ASSERT_TRUE(with_ledger->remove_account(UserId{UserId::kMax}, 1));
    // The store is empty now, so going by the largest ID present would start again at 1. The
    // ledger alone keeps the IDs spent.
    EXPECT_EQ(with_ledger->next_id(), std::unexpected(AccountError::internal("no user IDs left")));
    EXPECT_EQ(with_ledger->create(name("onemore"), "pw"),
              std::unexpected(AccountError::internal("no user IDs left")));
}

TEST_F(AccountsWithLedger, AnAccountNumberedAtOpeningIsNumberedAgainAboveTheFloor) {
    // "newbie" has no ID in the file and gets 2 at opening; but 2 was deleted before.
    write_file(file(), fmt::format("first 1 {0}\nnewbie {0}\n", kHunter22));
    write_file(ledger_file(), "next 2\ndeleted 2 100\n");
    ::testing::internal::CaptureStderr();
    auto store = open_with_ledger();
    // Opening gives newbie 2, one above the largest ID in the file. The ledger's deleted ID 2 puts
    // the floor at 3, and 2 lies below it, so newbie moves to 3 and the ledger to "next 4". The
    // account first has ID 1, also below the floor, but stays because it had its ID in the file.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "account newbie numbered again: user ID 2 was taken, it is now 3\n");
    EXPECT_EQ(store->find_by_name(name("newbie")), (VerifiedAccount{name("newbie"), UserId{3}}));
    EXPECT_EQ(read_file(file()), fmt::format("first 1 {0}\nnewbie 3 {0}\n", kHunter22));
    EXPECT_EQ(read_file(ledger_file()), "next 4\ndeleted 2 100\n");

    // Other stores name users up to 2 only: 3 stays.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store->reserve_ids_below(3));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Another store names 9: the start-up reservation moves newbie once more, above it.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store->reserve_ids_below(10));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "account newbie numbered again: user ID 3 was taken, it is now 10\n");
    EXPECT_EQ(store->find_by_name(name("newbie")), (VerifiedAccount{name("newbie"), UserId{10}}));
    // The ID given up is no longer known to the store, and the ledger below does not list it as
    // deleted: it was never a removed account, just a number that was skipped.
    EXPECT_EQ(store->find(UserId{3}), std::nullopt);
    EXPECT_EQ(read_file(ledger_file()), "next 11\ndeleted 2 100\n");

    // Once the store is in use, IDs stay where they are.
    ASSERT_EQ(store->create(name("later"), "pw"), UserId{11});
    ASSERT_TRUE(store->reserve_ids_below(50));
    EXPECT_EQ(store->find_by_name(name("newbie")), (VerifiedAccount{name("newbie"), UserId{10}}));
    EXPECT_EQ(store->find_by_name(name("later")), (VerifiedAccount{name("later"), UserId{11}}));
    // 10 and 11 are below the new floor of 50 but stay, because the create before it ended
    // start-up. From then on somebody may have seen the IDs, so a higher floor affects new
    // accounts only.
    EXPECT_EQ(store->next_id(), UserId{50});
}

TEST_F(AccountsWithLedger, RenumberingThatCannotBeSavedFails) {
    write_file(file(), fmt::format("first 1 {0}\nnewbie {0}\n", kHunter22));
    auto store = open_store();
    // Read after the opening, which has already numbered newbie as 2 and saved that. The failed
    // renumbering must leave this text in place, not the planted one without an ID.
    const std::string before = read_file(file());
    break_saves();
    EXPECT_EQ(store->reserve_ids_below(10), std::unexpected(AccountError::internal(save_error())));
    EXPECT_EQ(store->find_by_name(name("newbie")), (VerifiedAccount{name("newbie"), UserId{2}}));
    // The requested floor of 10 is undone together with the renumbering. Had it stayed, the next
    // ID would be 10 and newbie would be left below a floor that the store considers in force.
    EXPECT_EQ(store->next_id(), UserId{3});
    EXPECT_EQ(read_file(file()), before);
}

}  // namespace

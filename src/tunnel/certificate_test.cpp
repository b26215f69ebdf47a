/*
 * Tests the loading and reloading of certificate pairs on real PEM files that are made in a
 * temporary directory. The loader tests compare the loaded leaf with the first certificate of a
 * file, and compare failures with their whole error text. The reload tests drive a fake clock and
 * collect the log lines: they change files, move the modification times on, advance the clock by
 * the check interval and call resolve. Both the changed time and the elapsed interval are needed
 * before a new pair can appear.
 */
#include "tunnel/certificate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/test_certificates.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::KeyKind;
using testing_support::make_certificate;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Replaces whatever the file held; binary mode keeps the line ends as given.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::array<char, 4096> buffer{};
    // The last, short read sets the fail state but still delivers bytes, so gcount is asked too. A
    // file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// Moves the file's modification time on by a second, so that a change is seen even when the
// file system's clock ticks coarsely.
void touch_later(const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) + 1s);
}

// Whether the loaded leaf is the first certificate of the file.
bool serves_file(const CertifiedKey& key, const fs::path& chain) {
    const std::string text = read_text(chain);
    // The BIO reads straight from `text` without copying it, so `text` must live until the BIO is
    // freed.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* expected = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A file without a readable certificate gives null and counts as not served. X509_free accepts
    // that null as well.
    const bool same = expected != nullptr && X509_cmp(expected, key.leaf()) == 0;
    X509_free(expected);
    return same;
}

// Gives each test its own directory with two unrelated pairs. Each pair is valid by itself, so
// mixing a chain from one with a key from the other fails only on the match between them.
class CertificateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_certificate(chain(), key())) << "openssl req failed";
        ASSERT_TRUE(make_certificate(dir / "other-chain.pem", dir / "other-key.pem"));
    }
    fs::path chain() const { return dir / "chain.pem"; }
    fs::path key() const { return dir / "key.pem"; }

    TempDir dir;
};

// Makes its own files instead of using the fixture, since the pair is overwritten for each key
// type in turn.
TEST(LoadCertifiedKey, LoadsEveryKeyTypeAndKeepsTheWholeChainInOrder) {
    TempDir dir;
    for (const KeyKind kind : {KeyKind::P256, KeyKind::P384, KeyKind::Rsa, KeyKind::Ed25519}) {
        SCOPED_TRACE(testing_support::openssl_newkey(kind));
        const fs::path chain = dir / "chain.pem";
        const fs::path key = dir / "key.pem";
        ASSERT_TRUE(make_certificate(chain, key, kind));
        ASSERT_TRUE(make_certificate(dir / "second.pem", dir / "second-key.pem", kind));
        // A leaf followed by a second certificate, as a chain with an intermediate is.
        write_text(dir / "full.pem", read_text(chain) + read_text(dir / "second.pem"));
        auto loaded = load_certified_key(dir / "full.pem", key);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(serves_file(**loaded, chain));
        // The file holds two certificates, but the leaf is kept apart from the stack, so one
        // remains here.
        ASSERT_EQ(sk_X509_num((*loaded)->intermediates()), 1);
        // serves_file compares only a leaf, so the intermediate is wrapped as the leaf of a
        // temporary CertifiedKey. X509_dup gives that temporary its own certificate instead of the
        // one the loaded chain holds.
        EXPECT_TRUE(serves_file(CertifiedKey(X509_dup(sk_X509_value((*loaded)->intermediates(), 0)), nullptr,
                                             nullptr),
                                dir / "second.pem"));
    }
}

// One file serves as both chain and key, so the search for the key has to pass over the
// certificate block that comes first.
TEST_F(CertificateFiles, FindsTheKeyAfterOtherBlocksOfTheFile) {
    write_text(dir / "combined.pem", read_text(chain()) + read_text(key()));
    auto loaded = load_certified_key(dir / "combined.pem", dir / "combined.pem");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(serves_file(**loaded, chain()));
}

// Each case has one defect, with the other file good where there is one, so the expected text can
// be pinned to a single cause.
TEST_F(CertificateFiles, RefusesEachBadFileWithItsText) {
    write_text(dir / "empty.pem", "");
    // The block markers are right and only the content is bad, so the expected error is a decoding
    // error. text.pem has no markers at all and counts as holding no certificate.
    write_text(dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64!!\n-----END CERTIFICATE-----\n");
    write_text(dir / "text.pem", "hello\n");
    ASSERT_TRUE(testing_support::make_encrypted_key(dir / "locked.pem", "sesame"));
    // This is a well-formed private key, but X25519 only does key agreement and cannot sign, so it
    // has to be refused for its type and not for its format.
    ASSERT_TRUE(testing_support::run_quietly(
        fmt::format("openssl genpkey -algorithm X25519 -out '{}'", (dir / "x25519.pem").string())));
    const fs::path missing = dir / "missing.pem";
    const std::string d = dir.path().string() + "/";
    struct Case {
        fs::path chain;
        fs::path key;
        std::string text;
    };
    // Errors about one file begin with its path. The last case has two good files that do not
    // belong together, so its text names neither.
    const std::vector<Case> cases = {
        {missing, key(), d + "missing.pem: No such file or directory (os error 2)"},
        {chain(), missing, d + "missing.pem: No such file or directory (os error 2)"},
        {dir / "empty.pem", key(), d + "empty.pem: no certificate"},
        {key(), key(), d + "key.pem: no certificate"},  // a chain file holding only a key
        {dir / "text.pem", key(), d + "text.pem: no certificate"},
        {dir / "junk.pem", key(), d + "junk.pem: bad base64 decode"},
        {chain(), dir / "empty.pem", d + "empty.pem: no private key"},
        {chain(), chain(), d + "chain.pem: no private key"},
        {chain(), dir / "locked.pem",
         d + "locked.pem: the private key is protected by a passphrase, which the server does not ask for"},
        {chain(), dir / "x25519.pem", d + "x25519.pem: X25519 keys cannot sign TLS handshakes"},
        {chain(), dir / "other-key.pem", "certificate and key do not match: key values mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain.string() + " " + c.key.string());
        auto loaded = load_certified_key(c.chain, c.key);
        // Calling error() on a result that holds a value is undefined, so the test stops here,
        // leaving the remaining cases unrun.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.text);
    }
}

TEST_F(CertificateFiles, AnUnreadableFileGivesTheSystemText) {
    fs::permissions(key(), fs::perms::none);
    // A user such as root can open the file despite its permissions. The error cannot be provoked
    // then, so the test is skipped instead of failing.
    if (std::ifstream(key()).good()) {
        GTEST_SKIP() << "running with the power to read any file";
    }
    auto loaded = load_certified_key(chain(), key());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), key().string() + ": Permission denied (os error 13)");
}

// The certificate source with a fake clock and its log lines collected.
class Reloading : public CertificateFiles {
protected:
    // The base class must create the files first, because opening the certificate loads them at
    // once.
    void SetUp() override {
        CertificateFiles::SetUp();
        open_on(chain(), key());
    }
    // Can be called again within a test to replace the certificate with one on other paths; the
    // clock and the collected lines carry on.
    void open_on(const fs::path& chain_path, const fs::path& key_path) {
        auto opened = ReloadingCertificate::open(chain_path, key_path, clock.boxed(),
                                                 [this](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(opened) << opened.error();
        certificate = *opened;
    }
    // Replaces the pair in place with a fresh one.
    void renew(const fs::path& chain_path, const fs::path& key_path) {
        // Also creates the files when the paths do not exist yet, as the symbolic link test does
        // for its second pair.
        ASSERT_TRUE(make_certificate(chain_path, key_path));
        touch_later(chain_path);
        touch_later(key_path);
    }

    // Members are destroyed in reverse order, so the certificate goes before `lines`, which its
    // log callback writes to through the captured fixture.
    FakeClock clock;
    std::vector<std::string> lines;
    std::shared_ptr<ReloadingCertificate> certificate;
};

TEST_F(Reloading, ARenewedPairIsServedFromTheFirstResolveAMinuteAfterTheLastCheck) {
    const auto first = certificate->resolve();
    renew(chain(), key());
    // The clock has stood still since the pair was opened, so 59 s is just short of the 60 s
    // interval and the renewed files must go unnoticed. One more second reaches it exactly, which
    // is enough.
    clock.advance(59s);
    // Compares pointers: not just an equal certificate but the same loaded object is expected.
    EXPECT_EQ(certificate->resolve(), first);
    EXPECT_TRUE(lines.empty());
    clock.advance(1s);
    const auto renewed = certificate->resolve();
    EXPECT_NE(renewed, first);
    ASSERT_TRUE(renewed && first);
    EXPECT_TRUE(serves_file(*renewed, chain()));
    EXPECT_THAT(lines, ::testing::ElementsAre("[tunnel] certificate reloaded from " + chain().string() + "\n"));
    // The handshake that holds the old pair still has all of it.
    EXPECT_FALSE(serves_file(*first, chain()));
    // Another check is due by now, but the file times have not changed since the reload. The same
    // object and no second log line show that time alone does not cause a reload.
    clock.advance(61s);
    EXPECT_EQ(certificate->resolve(), renewed);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Reloading, AMismatchedPairKeepsTheOldOneAndIsTriedAgainEveryMinute) {
    const auto first = certificate->resolve();
    // Only the chain is replaced. The old key stays, which leaves a mismatched pair on disk, as
    // when a renewal is seen halfway through.
    fs::copy_file(dir / "other-chain.pem", chain(), fs::copy_options::overwrite_existing);
    touch_later(chain());
    const std::string failed =
        "[tunnel] certificate reload failed, keeping the old one: certificate and key do not match: key values "
        "mismatch\n";
    clock.advance(60s);
    EXPECT_EQ(certificate->resolve(), first);
    EXPECT_THAT(lines, ::testing::ElementsAre(failed));
    // A failed attempt counts as a check too: 30 s after it nothing is tried and no line is added.
    clock.advance(30s);
    EXPECT_EQ(certificate->resolve(), first);
    EXPECT_EQ(lines.size(), 1u);
    // Now 60 s have passed since the failure. The files have not changed in between, yet the load
    // is tried again, so a failed attempt must not record their times as already loaded.
    clock.advance(30s);
    EXPECT_EQ(certificate->resolve(), first);
    EXPECT_THAT(lines, ::testing::ElementsAre(failed, failed));
    // The matching key arrives: the next check loads the pair.
    fs::copy_file(dir / "other-key.pem", key(), fs::copy_options::overwrite_existing);
    // The chain has been in place since the first attempt; the key completes the pair.
    touch_later(key());
    clock.advance(60s);
    const auto fixed = certificate->resolve();
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(serves_file(*fixed, dir / "other-chain.pem"));
    // Checked whole, so that a missing line fails the test instead of reading past the end.
    EXPECT_THAT(lines, ::testing::ElementsAre(failed, failed,
                                              "[tunnel] certificate reloaded from " + chain().string() + "\n"));
}

TEST_F(Reloading, UnchangedOrVanishedFilesKeepTheCurrentPairQuietly) {
    const auto first = certificate->resolve();
    clock.advance(60s);
    EXPECT_EQ(certificate->resolve(), first);
    // A missing file is treated differently from a mismatched pair: the current certificate stays
    // and no failure line is logged.
    fs::remove(key());
    clock.advance(60s);
    EXPECT_EQ(certificate->resolve(), first);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Reloading, SeesRenewalsBehindSymbolicLinks) {
    // An ACME client's layout: live/ links into archive/.
    fs::create_directories(dir / "archive");
    fs::create_directories(dir / "live");
    fs::copy_file(chain(), dir / "archive" / "chain1.pem");
    fs::copy_file(key(), dir / "archive" / "key1.pem");
    fs::create_symlink(dir / "archive" / "chain1.pem", dir / "live" / "chain.pem");
    fs::create_symlink(dir / "archive" / "key1.pem", dir / "live" / "key.pem");
    // Replaces the certificate that SetUp opened on the plain paths, so from here on the files are
    // reached only through the links.
    open_on(dir / "live" / "chain.pem", dir / "live" / "key.pem");
    const auto first = certificate->resolve();

    // The files the links point at are rewritten; the links themselves stay as they were.
    renew(dir / "archive" / "chain1.pem", dir / "archive" / "key1.pem");
    // The time of a link itself does not change when its target is rewritten, so a reload here
    // shows that the target's time is the one compared.
    clock.advance(60s);
    const auto rewritten = certificate->resolve();
    EXPECT_NE(rewritten, first);
    EXPECT_TRUE(serves_file(*rewritten, dir / "archive" / "chain1.pem"));

    // The links are pointed at new files.
    renew(dir / "archive" / "chain2.pem", dir / "archive" / "key2.pem");
    // create_symlink fails on a path that already exists, so the old links are removed first. No
    // resolve happens in between, so the gap is not seen.
    fs::remove(dir / "live" / "chain.pem");
    fs::remove(dir / "live" / "key.pem");
    fs::create_symlink(dir / "archive" / "chain2.pem", dir / "live" / "chain.pem");
    fs::create_symlink(dir / "archive" / "key2.pem", dir / "live" / "key.pem");
    clock.advance(60s);
    const auto repointed = certificate->resolve();
    EXPECT_TRUE(serves_file(*repointed, dir / "archive" / "chain2.pem"));
    // One line for each of the two reloads, and none for a failure.
    EXPECT_EQ(lines.size(), 2u);
}

// Opening passes on the loader's text as it is, without the prefix that a failed reload puts in
// its log line. No clock or log is given, so the defaults are used.
TEST_F(CertificateFiles, OpenReportsTheFirstProblem) {
    auto missing = ReloadingCertificate::open(dir / "none.pem", key());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir / "none.pem").string() + ": No such file or directory (os error 2)");
    auto mismatched = ReloadingCertificate::open(chain(), dir / "other-key.pem");
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), "certificate and key do not match: key values mismatch");
}

}  // namespace

#include "startup_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace {

using testing_support::TempDir;

TEST(BindService, AFailureNamesTheServiceTheProtocolTheAddressAndThePort) {
    const IpAddress address = IpAddress::v4({127, 0, 7, 40});
    auto first = bind_service("website redirect", Transport::Tcp, address, 0);
    ASSERT_TRUE(first) << first.error().text;
    const std::uint16_t port = first->local_address().value().port;
    auto second = bind_service("website redirect", Transport::Tcp, address, port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
    EXPECT_TRUE(second.error().text.starts_with(
        fmt::format("website redirect: tcp 127.0.7.40:{}: Address already in use", port)))
        << second.error().text;

    auto udp = bind_service("relay", Transport::Udp, address, 0);
    ASSERT_TRUE(udp);
    const std::uint16_t udp_port = udp->local_address().value().port;
    auto taken = bind_service("relay", Transport::Udp, address, udp_port);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text.starts_with(fmt::format("relay: udp 127.0.7.40:{}: ", udp_port)))
        << taken.error().text;
}

TEST(NewFiles, RemovesOnlyWhatWasNotThereBefore) {
    TempDir dir;
    const auto old_file = dir.path() / "vapid-old.txt";
    std::ofstream(old_file) << "kept\n";
    const auto new_file = dir.path() / "vapid-key.txt";
    const auto new_dir = dir.path() / "captures";
    const auto busy_dir = dir.path() / "dump";
    const auto never = dir.path() / "never";
    NewFiles files;
    for (const auto& path : {old_file, new_file, new_dir, busy_dir, never}) {
        files.note(path);
    }
    std::ofstream(new_file) << "new\n";
    std::filesystem::create_directory(new_dir);
    std::filesystem::create_directory(busy_dir);
    std::ofstream(busy_dir / "000001.bin") << "x";
    files.remove_new();
    EXPECT_TRUE(std::filesystem::exists(old_file));
    EXPECT_FALSE(std::filesystem::exists(new_file));
    EXPECT_FALSE(std::filesystem::exists(new_dir));
    // A directory with something in it is not taken away with its contents.
    EXPECT_TRUE(std::filesystem::exists(busy_dir / "000001.bin"));
    EXPECT_FALSE(std::filesystem::exists(never));
}

}  // namespace

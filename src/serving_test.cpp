#include "serving.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

// Far longer than anything here takes on a loaded machine, and far shorter than the 30-second
// time-outs the tests set: a wait that ends within it ended for the reason the test gave it.
constexpr auto kPatience = 10s;

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether the server closes the connection without sending anything, within the time-out.
bool closed_by_server(Socket& client, std::chrono::milliseconds timeout = kPatience) {
    (void)client.set_receive_timeout(timeout);
    std::uint8_t byte = 0;
    return ::recv(client.fd(), &byte, 1, 0) == 0;
}

// Holds every connection open until its client closes, and tells the test who it serves.
class HoldingService final : public StreamService {
public:
    struct Served {
        SocketAddress client;
        std::uint64_t connection;
    };

    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override {
        {
            std::lock_guard lock(mutex_);
            served_.push_back({client, connection});
        }
        changed_.notify_all();
        std::uint8_t buffer[64];
        while (true) {
            auto got = stream.read(buffer);
            if (!got || *got == 0) {
                break;
            }
        }
    }

    // Waits (bounded) until `count` connections have been served and returns them.
    std::vector<Served> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return served_.size() >= count; });
        return served_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Served> served_;
};

// The connection number the service saw for the client's address (0 when not served).
std::uint64_t number_of(const std::vector<HoldingService::Served>& served, const SocketAddress& address) {
    for (const auto& s : served) {
        if (s.client == address) {
            return s.connection;
        }
    }
    return 0;
}

// A listener on its own loopback address and an ephemeral port, left running for the rest of
// the test program (nothing stops a listener).
struct RunningListener {
    ListenerLimits limits;
    std::shared_ptr<HoldingService> service = std::make_shared<HoldingService>();
    SocketAddress address;

    RunningListener(std::string name, const IpAddress& on, std::size_t max_open, std::size_t max_per_address)
        : limits(max_open, max_per_address) {
        Socket listener = bind_tcp_listener(on, 0).value();
        address = listener.local_address().value();
        spawn_plain_listener(std::move(name), std::move(listener), limits, service).detach();
    }

    Socket connect(std::string_view from) const { return connect_tcp(address, ip(from)).value(); }
};

TEST(Listener, ConnectionOverTheOpenLimitIsClosedAtOnceAndLogged) {
    RunningListener listener("limited", ip("127.0.7.1"), 2, 16);
    Socket first = listener.connect("127.0.7.1");
    Socket second = listener.connect("127.0.7.2");
    const SocketAddress first_address = first.local_address().value();
    ASSERT_EQ(listener.service->wait_for(2).size(), 2u);

    testing::internal::CaptureStderr();
    Socket third = listener.connect("127.0.7.3");
    const bool refused = closed_by_server(third);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_EQ(logged, fmt::format("[limited] connection from {} refused: limit of 2 open connections\n",
                                  third.local_address().value()));
    EXPECT_EQ(listener.limits.connections->open(), 2u);
    EXPECT_EQ(listener.limits.addresses->count(ip("127.0.7.3")), 0u);
    EXPECT_EQ(listener.limits.counts->accepted.load(), 2u);
    EXPECT_EQ(listener.limits.counts->refused_at_limit.load(), 1u);
    EXPECT_EQ(listener.limits.counts->refused_per_address.load(), 0u);

    // Once one ends, a new connection is served, and the refused one used up number 3.
    first.close();
    ASSERT_TRUE(eventually([&] { return listener.limits.connections->open() == 1; }));
    Socket fourth = listener.connect("127.0.7.4");
    const auto served = listener.service->wait_for(3);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(number_of(served, first_address), 1u);
    EXPECT_EQ(number_of(served, second.local_address().value()), 2u);
    EXPECT_EQ(number_of(served, fourth.local_address().value()), 4u);
}

TEST(Listener, PerAddressLimitRefusesOneAddressWhileAnotherIsServed) {
    RunningListener listener("peraddr", ip("127.0.7.10"), 16, 2);
    Socket a1 = listener.connect("127.0.7.11");
    Socket a2 = listener.connect("127.0.7.11");
    ASSERT_EQ(listener.service->wait_for(2).size(), 2u);

    testing::internal::CaptureStderr();
    Socket a3 = listener.connect("127.0.7.11");
    const bool refused = closed_by_server(a3);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_EQ(logged, fmt::format("[peraddr] connection from {} refused: limit per address\n",
                                  a3.local_address().value()));

    Socket b1 = listener.connect("127.0.7.12");
    const auto served = listener.service->wait_for(3);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(number_of(served, b1.local_address().value()), 4u);
    // The refused connection gave back its open count.
    EXPECT_EQ(listener.limits.connections->open(), 3u);
    EXPECT_EQ(listener.limits.counts->accepted.load(), 3u);
    EXPECT_EQ(listener.limits.counts->refused_per_address.load(), 1u);
    EXPECT_EQ(listener.limits.counts->refused_at_limit.load(), 0u);
    EXPECT_EQ(listener.limits.addresses->count(ip("127.0.7.11")), 2u);
    EXPECT_EQ(listener.limits.addresses->count(ip("127.0.7.12")), 1u);

    a1.close();
    a2.close();
    b1.close();
    ASSERT_TRUE(eventually([&] {
        return listener.limits.connections->open() == 0 && listener.limits.addresses->addresses() == 0;
    }));
    EXPECT_EQ(listener.limits.addresses->count(ip("127.0.7.11")), 0u);

    // The address is served again once it is under its limit.
    Socket again = listener.connect("127.0.7.11");
    EXPECT_EQ(listener.service->wait_for(4).size(), 4u);
}

// The stop shuts the reading side of every open connection, so a service blocked in a read sees
// the end of the stream and returns, and the listener takes no connection after it.
TEST(ListenerStop, EndsOpenConnectionsAndAcceptsNoMore) {
    RunningListener listener("stopped", ip("127.0.7.20"), 16, 16);
    Socket first = listener.connect("127.0.7.21");
    Socket second = listener.connect("127.0.7.22");
    ASSERT_EQ(listener.service->wait_for(2).size(), 2u);
    ASSERT_EQ(listener.limits.connections->open(), 2u);

    listener.limits.stop->stop();
    EXPECT_TRUE(listener.limits.stop->stopping());
    EXPECT_TRUE(closed_by_server(first));
    EXPECT_TRUE(closed_by_server(second));
    ASSERT_TRUE(eventually([&] { return listener.limits.connections->open() == 0; }));
    EXPECT_EQ(listener.limits.addresses->addresses(), 0u);

    // Nothing is served after the stop: the connection is refused, or closed unserved.
    auto late = connect_tcp(listener.address, ip("127.0.7.23"));
    if (late) {
        EXPECT_TRUE(closed_by_server(*late));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.service->wait_for(2).size(), 2u);
    EXPECT_EQ(listener.limits.counts->accepted.load(), 2u);
}

TEST(AddressLimiter, ClaimsPerAddressAndGivesBackOnce) {
    auto limiter = std::make_shared<AddressLimiter>(1);
    auto v4 = limiter->claim(ip("127.0.0.1"));
    ASSERT_TRUE(v4);
    EXPECT_FALSE(limiter->claim(ip("127.0.0.1")));
    // IPv6 kept apart, even for the mapped form of the same IPv4 address.
    auto v6 = limiter->claim(ip("::ffff:127.0.0.1"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(limiter->addresses(), 2u);

    // A moved slot gives its claim back once, when its last owner drops it.
    std::optional<AddressSlot> moved(std::move(*v4));
    v4.reset();
    EXPECT_EQ(limiter->count(ip("127.0.0.1")), 1u);
    moved.reset();
    EXPECT_EQ(limiter->count(ip("127.0.0.1")), 0u);
    EXPECT_EQ(limiter->addresses(), 1u);
    EXPECT_TRUE(limiter->claim(ip("127.0.0.1")));  // dropped at once
    EXPECT_EQ(limiter->addresses(), 1u);
}

// ---------------------------------------------------------------------------------------------
// DeadlineStream over a loopback connection.

struct LoopbackPair {
    Socket client;
    DeadlineStream server;

    static LoopbackPair make() {
        Socket listener = bind_tcp_listener(ip("127.0.0.1"), 0).value();
        Socket client = connect_tcp(listener.local_address().value()).value();
        return LoopbackPair{std::move(client), DeadlineStream(accept_connection(listener).value())};
    }
};

// The kernel keeps socket time-outs in whole ticks (at least 100 a second), rounded up.
constexpr auto kKernelTick = 10ms;

std::chrono::microseconds receive_timeout_of(int fd) {
    timeval value{};
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
    return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

TEST(DeadlineStream, AfterTheDeadlineEveryCallFailsAtOnceWithoutTouchingTheSocket) {
    auto pair = LoopbackPair::make();
    ASSERT_EQ(::send(pair.client.fd(), "abc", 3, 0), 3);
    ASSERT_TRUE(pair.server.set_timeouts(30s, 30s));
    pair.server.set_deadline(std::chrono::steady_clock::now() - 1ms);

    const auto started = std::chrono::steady_clock::now();
    std::uint8_t buffer[8];
    for (int i = 0; i < 3; ++i) {
        auto got = pair.server.read(buffer);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, IoKind::TimedOut);
        EXPECT_EQ(got.error().text, "connection deadline passed");
        auto wrote = pair.server.write(std::span<const std::uint8_t>(buffer, 1));
        ASSERT_FALSE(wrote);
        EXPECT_EQ(wrote.error().kind, IoKind::TimedOut);
        EXPECT_EQ(wrote.error().text, "connection deadline passed");
    }
    // None of them waited for a socket time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);

    // The bytes are still waiting, no time-out was set, and nothing reached the client.
    const int fd = pair.server.socket().fd();
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK), 3);
    EXPECT_EQ(receive_timeout_of(fd), 0us);
    EXPECT_EQ(::recv(pair.client.fd(), buffer, sizeof buffer, MSG_DONTWAIT), -1);

    // Lifting the deadline takes effect at the next call.
    pair.server.set_deadline(std::nullopt);
    auto got = pair.server.read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3u);
}

// The deadline, not the 30-second read time-out, bounds the read: the socket is given at most
// the time left, and the read ends no earlier than the kernel's rounding of it allows. Nothing
// here depends on how quickly a loaded machine comes back to the test.
TEST(DeadlineStream, LongReadTimeOutWithNearDeadlineReturnsAtTheDeadline) {
    auto pair = LoopbackPair::make();
    ASSERT_TRUE(pair.server.set_timeouts(30s, std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 200ms;
    pair.server.set_deadline(deadline);
    std::uint8_t buffer[8];
    auto got = pair.server.read(buffer);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().kind == IoKind::WouldBlock || got.error().kind == IoKind::TimedOut)
        << got.error().text;
    const auto applied = receive_timeout_of(pair.server.socket().fd());
    EXPECT_GT(applied, 0us);
    EXPECT_LE(applied, 200ms + kKernelTick);
    EXPECT_GE(waited, 195ms);  // a lower bound: load only makes the wait longer
    EXPECT_LT(waited, kPatience);

    // Once the deadline has passed, the next read fails without waiting.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    auto again = pair.server.read(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "connection deadline passed");
}

TEST(DeadlineStream, ReadTimeOutAloneWithoutDeadline) {
    auto pair = LoopbackPair::make();
    ASSERT_TRUE(pair.server.set_timeouts(50ms, std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    std::uint8_t buffer[8];
    auto got = pair.server.read(buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoKind::WouldBlock);
    const auto applied = receive_timeout_of(pair.server.socket().fd());
    EXPECT_GE(applied, 50ms);
    EXPECT_LE(applied, 50ms + kKernelTick);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45ms);
    // A closed peer reads as 0 bytes.
    pair.client.close();
    got = pair.server.read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST(DeadlineStream, WaitReadableReportsTheSocketNotTheWakeDescriptor) {
    auto pair = LoopbackPair::make();
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(wake);

    // Nothing happens: the whole time-out passes.
    auto started = std::chrono::steady_clock::now();
    auto quiet = pair.server.wait_readable(wake.get(), 50ms);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

    // The wake descriptor ends the wait at once, but the socket is still not readable.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), 8);
    started = std::chrono::steady_clock::now();
    auto woken = pair.server.wait_readable(wake.get(), 30s);
    ASSERT_TRUE(woken);
    EXPECT_FALSE(*woken);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);

    // Bytes make the socket readable, with or without a wake descriptor.
    ASSERT_EQ(::send(pair.client.fd(), "abc", 3, 0), 3);
    EXPECT_EQ(pair.server.wait_readable(-1, 30s), true);
    EXPECT_EQ(pair.server.wait_readable(wake.get(), 30s), true);

    // The deadline bounds the wait, then fails it.
    std::uint8_t buffer[8];
    ASSERT_EQ(pair.server.read(buffer), 3u);
    pair.server.set_deadline(std::chrono::steady_clock::now() + 50ms);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.server.wait_readable(-1, 30s), false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
    auto late = pair.server.wait_readable(-1, 30s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "connection deadline passed");
}

TEST(IoError, TimeOutsKeepThePlatformText) {
    for (int error : {EAGAIN, ETIMEDOUT, ECONNRESET}) {
        const IoError made = IoError::from_errno(error);
        EXPECT_EQ(made.text, errno_text(error));
        EXPECT_EQ(made.kind, io_kind_of_errno(error));
    }
    EXPECT_EQ(IoError::from_errno(EAGAIN).text, "Resource temporarily unavailable (os error 11)");
}

}  // namespace

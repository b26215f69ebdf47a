/*
 * Starts one server, loads it from many client addresses and checks that real players are still
 * served and that nothing stays behind. run_tls_hostile_load() first overruns the limits of each
 * listener in turn, then runs the storm: one thread per Swarm of slow clients, churn threads with
 * short connections, and two players who come a third of the way in. The load threads share a stop
 * flag and a counter; each Swarm belongs to its own thread, and its figures are read only after
 * that thread is joined. Once the server is up, failures are collected without ending the run.
 */
#include "support/tls_hostile_load.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/tunnel_proxy.hpp"
#include "testing/test_certificates.hpp"
#include "testing/tls_client.hpp"
#include "tunnel/tunnel.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Equal to kRedirectorPort but used differently: this is the listener that clients connect to,
// while the other is handed to a TunnelProxy as the port wanted through the tunnel.
constexpr std::uint16_t kTunnelPort = 21841;
constexpr std::uint16_t kWebPort = 443;
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kRedirectorPort = 21841;
constexpr std::uint16_t kLobbyPort = 10901;
constexpr std::uint16_t kQosHttpPort = 17552;
// Each listener has a limit of its own, and http is held to kWebLimit as well. The thread ceiling
// after the storm adds them up: 1024 + 2 * 512 = 2048 above the threads at rest.
constexpr std::size_t kTunnelLimit = 1024;
constexpr std::size_t kWebLimit = 512;
constexpr std::size_t kAttackersNeeded = 100;
// Slow clients from one address at most: below the 16 allowed, so that a replacement opened
// while the server is still closing the one it replaces finds room.
constexpr std::size_t kPerAddress = 12;
// A connection the server closes within this after it was opened was turned away, not cut off.
constexpr auto kTurnedAway = 1s;
// Time-outs of the server: the TLS handshake, the tunnel header, one request of the website
// (read time-out and request deadline).
constexpr milliseconds kHandshakeTime = 10s;
constexpr milliseconds kHeaderTime = 15s;
constexpr milliseconds kReadTime = 10s;
constexpr milliseconds kRequestTime = 20s;
// The memory one TLS connection thread may take at most: its stack as far as it is used, the
// TLS session with its record buffers, and its share of the allocator's arenas.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kMemoryPerThreadKib = 768;
#else
constexpr std::size_t kMemoryPerThreadKib = 192;
#endif

// Stands in the SNI, the Host and Origin headers, the certificate and the server's --web-origin,
// which all have to agree.
const std::string kSiteHost = "valdrome.test";
// Both values go into form bodies without URL encoding, so they must keep to characters that need
// none.
const std::string kWebName = "WebRider";
const std::string kWebPassword = "night-rider-42";

using Failures = FailureLog;

// ---------------------------------------------------------------------------------------------
// TLS client pieces

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
    // Frees the session and its BIOs but not the descriptor, which stays with its Socket.
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Session = std::unique_ptr<SSL, SessionFree>;

void name_the_site(SSL* ssl) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(kSiteHost.c_str()));
}

Context client_context() {
    // No verification is set up, and by default an OpenSSL client goes on with an unverified
    // certificate, so the test certificate needs no trust store.
    Context context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // Records without data (session tickets) must not make a write wait for a read.
    SSL_CTX_clear_mode(context.get(), SSL_MODE_AUTO_RETRY);
    return context;
}

// The bytes of one client hello, taken from a session that writes into memory.
std::string client_hello() {
    Context context = client_context();
    Session ssl(SSL_new(context.get()));
    // With memory on both sides, the handshake writes its hello to out, finds nothing to read and
    // gives up. SSL_set_bio hands both BIOs to the session, which frees them.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    name_the_site(ssl.get());
    SSL_set_connect_state(ssl.get());
    (void)SSL_do_handshake(ssl.get());
    // Errors stay in a queue per thread; one left over would mislead a later SSL call on the same
    // thread.
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A completed handshake over a blocking socket with bounded waits; nothing when it failed.
Session handshake(const SSL_CTX* context, Socket& socket) {
    (void)socket.set_receive_timeout(std::chrono::microseconds(10s));
    (void)socket.set_send_timeout(std::chrono::microseconds(10s));
    Session ssl(SSL_new(const_cast<SSL_CTX*>(context)));
    // The session keeps the bare descriptor, so the Socket has to outlive it.
    SSL_set_fd(ssl.get(), socket.fd());
    name_the_site(ssl.get());
    ERR_clear_error();
    // The socket's time-outs make SSL_connect fail as well, so a silent server cannot hold the
    // caller for good.
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

// The socket blocks, so a false result means a send time-out or a broken connection, not a full
// buffer to try again.
bool tls_write(SSL* ssl, std::string_view bytes) {
    std::size_t written = 0;
    ERR_clear_error();
    const bool ok = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
    ERR_clear_error();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Swarms of slow clients

enum class Opening {
    Plain,      // TCP only
    Handshake,  // a complete TLS handshake first
};

// What a swarm's clients send: `first` at once after opening, then `trickle` one byte a
// second (repeated when it runs out).
struct SwarmKind {
    std::string name;
    std::uint16_t port = 0;
    Opening opening = Opening::Plain;
    std::string first;
    std::string trickle;
    milliseconds timeout{0};  // the server's, counted from the opening; zero for none
    // How many clients top_up() keeps open at once; a swarm with 0 opens none, which check_swarm()
    // reports.
    std::size_t kept = 0;
    // Reads nothing the server sends, with a receive buffer of 4 KiB; only the end of the
    // server's stream is watched for. The server's answers to a hundred requests fit in the
    // system's socket buffers, so its connection thread ends at the hundredth, but the client
    // sees that end only after the answers before it, which it never reads: its clients stay
    // open here, and the server's threads and descriptors tell what became of them.
    bool never_reads = false;
};

// One open client. ssl is null for a plain connection and is declared after socket, so it is
// destroyed before the descriptor it uses is closed.
struct Member {
    Socket socket;
    Session ssl;
    // When the server's time-out began: at the connect, or at the end of the TLS handshake for
    // Opening::Handshake.
    SteadyClock::time_point opened;
    SteadyClock::time_point next_byte;
    std::size_t position = 0;
    IpAddress from;
};

// Holds a number of slow clients open against one port and records what the server does to them.
// One thread calls run(), which loops over top_up(), watch() and trickle(); nothing here is
// locked, so another thread may call figures() only after joining that one. While run() loops,
// per_address_ holds for each address the number of entries in members_ that came from it, so a
// change to one needs the same change to the other.
class Swarm {
public:
    Swarm(SwarmKind kind, IpAddress server, std::vector<IpAddress> addresses, milliseconds grace)
        : kind_(std::move(kind)),
          server_(server),
          addresses_(std::move(addresses)),
          grace_(grace),
          context_(client_context()) {
        figures_.name = kind_.name;
        figures_.kept = kind_.kept;
        figures_.timeout = kind_.timeout;
    }

    // Keeps the swarm full until `stop`, then finishes it (below).
    void run(const std::atomic<bool>& stop, milliseconds patience) {
        // The poll in watch() paces this loop: with no members it still waits its 50 ms, so a
        // swarm whose clients are all refused does not spin.
        while (!stop.load()) {
            top_up(stop);
            watch();
            trickle();
        }
        figures_ = finish(patience);
    }

    // Once run() has returned.
    const SwarmFigures& figures() const { return figures_; }

    // Watches on for up to `patience`, until every client that is past its time-out and the grace
    // by then has been cut off, then counts what is still open and lets every client go.
    SwarmFigures finish(milliseconds patience) {
        // With 10 s of patience, a time-out of 10 s and a grace of 2 s, a client opened 3 s ago is
        // due in 9 s and is waited for; one opened 1 s ago is due in 11 s and is not. No bytes are
        // trickled any more.
        const auto until = SteadyClock::now() + patience;
        while (SteadyClock::now() < until && due_before(until)) {
            watch();
        }
        // Adds the clients still open too late; those cut too late were added by watch().
        figures_.outlived += overdue();
        watch();
        figures_.open_at_end = members_.size();
        members_.clear();
        return figures_;
    }

private:
    // Opens clients until the swarm is full again, at most 40 at a time so that watching and
    // trickling go on.
    void top_up(const std::atomic<bool>& stop) {
        // Failed attempts use up the 40 as well, so a server that refuses everything cannot hold
        // the loop here.
        for (int opened = 0; opened < 40 && members_.size() < kind_.kept && !stop.load(); ++opened) {
            const auto from = next_address();
            if (!from) {
                return;
            }
            ++figures_.opened;
            auto member = open(*from);
            if (!member) {
                // Covers a refused connect, a failed handshake and a failed first send alike.
                ++figures_.turned_away;
                continue;
            }
            ++per_address_[*from];
            members_.push_back(std::move(*member));
        }
    }

    // A time-out of zero means that none is judged. With 10 s and a grace of 2 s, a client is late
    // after more than 12 s.
    bool past_time_out(milliseconds lived) const {
        return kind_.timeout.count() > 0 && lived > kind_.timeout + grace_;
    }

    // Whether some client open now is past its time-out and the grace before `until`.
    bool due_before(SteadyClock::time_point until) const {
        return kind_.timeout.count() > 0 && std::any_of(members_.begin(), members_.end(), [&](const Member& member) {
                   return member.opened + kind_.timeout + grace_ < until;
               });
    }

    std::size_t overdue() const {
        const auto now = SteadyClock::now();
        return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(), [&](const Member& member) {
            return past_time_out(std::chrono::duration_cast<milliseconds>(now - member.opened));
        }));
    }

    // Goes round the addresses from where the last call stopped, which spreads the clients, and
    // gives up after one full round when each address already has kPerAddress of them. An empty
    // list skips the loop, so the modulo never sees zero.
    std::optional<IpAddress> next_address() {
        for (std::size_t tried = 0; tried < addresses_.size(); ++tried) {
            const IpAddress& candidate = addresses_[cursor_++ % addresses_.size()];
            if (per_address_[candidate] < kPerAddress) {
                return candidate;
            }
        }
        return std::nullopt;
    }

    std::optional<Member> open(const IpAddress& from) {
        auto socket = connect_tcp({server_, kind_.port}, from);
        if (!socket) {
            return std::nullopt;
        }
        if (kind_.never_reads) {
            const int bytes = 4096;
            ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        Member member{std::move(*socket), nullptr, SteadyClock::now(), SteadyClock::now() + 1s, 0, from};
        if (kind_.opening == Opening::Handshake) {
            member.ssl = handshake(context_.get(), member.socket);
            if (!member.ssl) {
                return std::nullopt;
            }
            // The server's time-out of what follows starts now.
            member.opened = SteadyClock::now();
        }
        if (!kind_.first.empty() && !send(member, kind_.first)) {
            return std::nullopt;
        }
        return member;
    }

    // Over TLS each trickled byte becomes a record of its own, so the TLS layer gets whole records
    // while the request inside grows by one byte.
    bool send(Member& member, std::string_view bytes) {
        return member.ssl ? tls_write(member.ssl.get(), bytes) : send_bytes(member.socket, bytes);
    }

    // Waits a little for the server to close some, drops what it sends and replaces the closed.
    void watch() {
        // watched[i] belongs to members_[i]; the two stay in step because members_ keeps its order
        // until the new list replaces it below. If poll fails, revents stays 0 and no client is
        // dropped in that round.
        std::vector<pollfd> watched;
        watched.reserve(members_.size());
        // A client that never reads learns of the close from the end of the server's stream
        // (or a reset) alone.
        const short events = kind_.never_reads ? POLLRDHUP : POLLIN;
        for (const auto& member : members_) {
            watched.push_back({member.socket.fd(), events, 0});
        }
        (void)::poll(watched.data(), watched.size(), 50);
        const auto now = SteadyClock::now();
        std::vector<Member> kept;
        kept.reserve(members_.size());
        for (std::size_t i = 0; i < members_.size(); ++i) {
            // POLLIN also means data, so gone() has to read to tell; a client that never reads
            // polls just for the end, so any event settles it.
            if (watched[i].revents != 0 && (kind_.never_reads || gone(members_[i]))) {
                const auto lived = std::chrono::duration_cast<milliseconds>(now - members_[i].opened);
                // The kernel can complete a connection that the server then closes at once as over
                // its limit, and only the short life tells such a refusal from a time-out: 300 ms
                // counts as turned away, 10 s as cut.
                if (lived < kTurnedAway) {
                    ++figures_.turned_away;
                } else {
                    ++figures_.cut;
                    figures_.longest_cut = std::max(figures_.longest_cut, lived);
                    figures_.outlived += past_time_out(lived) ? 1 : 0;
                }
                --per_address_[members_[i].from];
                continue;
            }
            kept.push_back(std::move(members_[i]));
        }
        members_ = std::move(kept);
    }

    // Reads and drops what waits (session tickets, answers); true when the server closed.
    static bool gone(const Member& member) {
        // Reads straight from the socket, past the TLS session, so the records are thrown away
        // undecrypted. From then on the session can only write, which is all a Swarm asks of it.
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(member.socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) {
                return true;
            }
            if (got < 0) {
                // These three just mean that nothing more can be read now; any other error, such
                // as a reset, counts as closed.
                return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            }
        }
    }

    void trickle() {
        if (kind_.trickle.empty()) {
            return;
        }
        const auto now = SteadyClock::now();
        for (auto& member : members_) {
            if (member.next_byte > now) {
                continue;
            }
            const char byte = kind_.trickle[member.position++ % kind_.trickle.size()];
            (void)send(member, std::string_view(&byte, 1));
            // Reckoned from now and not from the missed moment, so a late round is not followed by
            // a burst. A failed send is ignored above; watch() finds the closed connection.
            member.next_byte = now + 1s;
        }
    }

    SwarmKind kind_;
    IpAddress server_;
    std::vector<IpAddress> addresses_;
    milliseconds grace_;
    std::size_t cursor_ = 0;
    std::map<IpAddress, std::size_t> per_address_;
    Context context_;
    std::vector<Member> members_;
    SwarmFigures figures_;
};

// Twelve bytes: the tag, four zero bytes and 0x00000FA0, which is 4000 with the high byte first.
// At one byte a second the rest would take over an hour, so the packet stays unfinished through
// any shorter storm.
std::string lobby_packet_start() {
    // A lobby header announcing a 4000-byte packet: its bytes then trickle in.
    std::string bytes = "news";
    bytes.append(4, '\0');
    // The length is given because the literal begins with a zero byte, at which a plain C string
    // would end.
    bytes += std::string("\x00\x00\x0F\xA0", 4);
    return bytes;
}

// A hundred requests for the largest asset, sent at once.
std::string unread_requests() {
    std::string requests;
    for (int i = 0; i < 100; ++i) {
        requests += "GET /skyline.svg HTTP/1.1\r\nHost: " + kSiteHost + "\r\n\r\n";
    }
    return requests;
}

// The swarms of one run, with the addresses each uses: on one port, no two share an address.
std::vector<SwarmKind> swarm_kinds(std::size_t population, const std::string& hello) {
    // With a population of 480, third is 160 and lobby_tricklers 40, so the tunnel swarms hold 160
    // + 160 + 120 + 40 = 480 clients, the web swarms 60 + 60 + 60 + 30 + 30 = 240 and the http
    // ones 120 + 120. These sums must stay under each listener's limit, or the players find no
    // place. Below a population of 16, web / 8 is 0 and those swarms open nothing.
    const std::size_t third = population / 3;
    const std::size_t web = population / 2;
    const auto header = tunnel::header_for(kLobbyPort);
    const std::string tunnel_header(reinterpret_cast<const char*>(header.data()), header.size());
    // No blank line follows, so the head never ends. These 44 bytes alone take 44 s to trickle,
    // well past kRequestTime; the first 20 stop inside the version, before the request line is
    // complete.
    const std::string endless_head = "GET /account HTTP/1.1\r\nHost: " + kSiteHost + "\r\n";
    const std::string padding = "X-Slow: aaaaaaaaaaaaaaaa\r\n";
    const std::size_t lobby_tricklers = std::min<std::size_t>(48, third / 4);
    // Silent web clients are held to the read time-out, trickling ones to the request deadline,
    // since a byte a second keeps arriving. The two swarms with a time-out of 0 are not judged by
    // one and are there to take up connections.
    return {
        {"tunnel: handshake stalled half-way", kTunnelPort, Opening::Plain, hello.substr(0, hello.size() / 2), "",
         kHandshakeTime, third},
        {"tunnel: handshake trickled", kTunnelPort, Opening::Plain, "", hello, kHandshakeTime, third},
        {"tunnel: half a tunnel header", kTunnelPort, Opening::Handshake, tunnel_header.substr(0, 3), "",
         kHeaderTime, third - lobby_tricklers},
        {"tunnel: lobby packet trickled", kTunnelPort, Opening::Handshake, tunnel_header + lobby_packet_start(),
         std::string(64, 'x'), milliseconds(0), lobby_tricklers},
        {"web: handshake stalled half-way", kWebPort, Opening::Plain, hello.substr(0, hello.size() / 2), "",
         kHandshakeTime, web / 4},
        {"web: handshake trickled", kWebPort, Opening::Plain, "", hello, kHandshakeTime, web / 4},
        {"web: half a request head", kWebPort, Opening::Handshake, endless_head.substr(0, 20), "",
         kReadTime, web / 4},
        {"web: request head trickled", kWebPort, Opening::Handshake, "", endless_head + padding,
         kRequestTime, web / 8},
        {"web: a hundred answers never read", kWebPort, Opening::Handshake, unread_requests(), "",
         milliseconds(0), web / 8, true},
        {"http: half a request head", kHttpPort, Opening::Plain, endless_head.substr(0, 20), "", kReadTime, web / 2},
        {"http: request head trickled", kHttpPort, Opening::Plain, "", endless_head + padding, kRequestTime,
         web / 2},
    };
}

// Each swarm its own addresses among those of its port, kPerAddress clients from each.
std::vector<std::vector<IpAddress>> swarm_addresses(const std::vector<SwarmKind>& kinds,
                                                    const std::vector<IpAddress>& attackers) {
    std::map<std::uint16_t, std::size_t> next;  // per port, the next unused attacker
    std::vector<std::vector<IpAddress>> addresses;
    for (const auto& kind : kinds) {
        // Rounds up and adds one spare address, so that replacements find room: 160 clients need
        // 14 addresses at 12 each and get 15.
        const std::size_t count = (kind.kept + kPerAddress - 1) / kPerAddress + 1;
        std::vector<IpAddress> mine;
        for (std::size_t i = 0; i < count; ++i) {
            // Skips the first address and wraps after the last. With 100 addresses, counts 0 to 98
            // give indexes 1 to 99 and count 99 gives 1 again, so the swarms of one port stay
            // apart only while together they need at most 99. A population of 480 needs 15 + 15 +
            // 11 + 5 = 46 on the tunnel port.
            mine.push_back(attackers[1 + next[kind.port]++ % (attackers.size() - 1)]);
        }
        addresses.push_back(std::move(mine));
    }
    return addresses;
}

// One short-lived hostile connection of a random kind on a random port.
void churn_once(const IpAddress& server, const IpAddress& from, const SSL_CTX* context, const std::string& hello,
                std::mt19937_64& random) {
    static constexpr std::uint16_t kPorts[] = {kTunnelPort, kWebPort, kHttpPort};
    const std::uint16_t port = kPorts[random() % 3];
    auto socket = connect_tcp({server, port}, from);
    if (!socket) {
        return;
    }
    char buffer[4096];
    switch (random() % 5) {
        case 0: {  // noise instead of a handshake or a request
            std::string noise(1 + random() % 400, '\0');
            for (auto& c : noise) {
                c = static_cast<char>(random());
            }
            (void)send_bytes(*socket, noise);
            break;
        }
        case 1:  // a client hello, then a reset
            (void)send_bytes(*socket, port == kHttpPort ? "GET / HTTP/1.1\r\n" : hello);
            // Takes effect when socket goes out of scope at the end of the function.
            reset_on_close(*socket);
            break;
        case 2:  // a complete handshake (or request head), closed at once
            // The head lacks its blank line, so the request is still incomplete when the
            // connection closes. On the TLS ports the session is freed at once, without a
            // close_notify.
            if (port == kHttpPort) {
                (void)send_bytes(*socket, "GET / HTTP/1.1\r\nHost: " + kSiteHost + "\r\n");
            } else {
                (void)handshake(context, *socket);
            }
            break;
        case 3: {  // a request answered: the home page, a tunnel header for no service
            if (port == kHttpPort) {
                (void)send_bytes(*socket, "GET /friends HTTP/1.1\r\nHost: " + kSiteHost + "\r\n\r\n");
                (void)socket->set_receive_timeout(std::chrono::microseconds(5s));
                // Ends when the server closes or when 5 s pass without data, so a connection kept
                // alive holds this thread no longer than that after its answer.
                while (::recv(socket->fd(), buffer, sizeof buffer, 0) > 0) {
                }
                break;
            }
            auto ssl = handshake(context, *socket);
            if (!ssl) {
                break;
            }
            if (port == kWebPort) {
                (void)tls_write(ssl.get(), "GET / HTTP/1.1\r\nHost: " + kSiteHost + "\r\nConnection: close\r\n\r\n");
            } else {
                const auto header = tunnel::header_for(80);
                (void)tls_write(ssl.get(), std::string_view(reinterpret_cast<const char*>(header.data()), 6));
            }
            std::size_t got = 0;
            while (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) {
            }
            ERR_clear_error();
            break;
        }
        default:  // gone at once
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The website player

struct WebAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

// A browser of one: a keep-alive HTTPS connection (opened again when the server closes it),
// the site's cookies and the CSRF token of the last page.
class WebPlayer {
public:
    WebPlayer(SocketAddress site, IpAddress from) : site_(site), from_(from) {}

    std::optional<WebAnswer> get(const std::string& path) { return exchange("GET", path, ""); }
    // Appends the token from the last page that held one, so a form's page has to be fetched
    // before its post; until then the token is empty.
    std::optional<WebAnswer> post(const std::string& path, const std::string& form) {
        return exchange("POST", path, form + "&csrf=" + csrf_);
    }
    int requests() const { return requests_; }

private:
    std::optional<WebAnswer> exchange(const std::string& method, const std::string& path, const std::string& body) {
        // The server may have closed a kept-alive connection since the last request, which shows
        // only on writing or reading. The second attempt then sends the same request, posts
        // included, over a new connection.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!client_ || !client_->handshaken()) {
                TlsClientOptions options;
                options.server_name = kSiteHost;
                options.from = from_;
                client_ = TlsTestClient::connect(site_, options, 20s);
                if (!client_->handshaken()) {
                    continue;
                }
            }
            std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, kSiteHost);
            if (!cookies_.empty()) {
                std::string line;
                for (const auto& [name, value] : cookies_) {
                    line += fmt::format("{}{}={}", line.empty() ? "" : "; ", name, value);
                }
                request += "Cookie: " + line + "\r\n";
            }
            if (method == "POST") {
                // The origin has to match the --web-origin given to the server, and the length
                // covers the token that post() added.
                request += fmt::format("Origin: https://{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: {}\r\n",
                                       kSiteHost, body.size());
            }
            request += "\r\n" + body;
            if (!client_->write(request)) {
                client_.reset();
                continue;
            }
            auto answer = read_answer();
            if (!answer) {
                client_.reset();
                continue;
            }
            ++requests_;
            remember(*answer);
            if (answer->head.find("\r\nconnection: close\r\n") != std::string::npos) {
                client_.reset();
            }
            return answer;
        }
        return std::nullopt;
    }

    std::optional<WebAnswer> read_answer() {
        std::string bytes;
        std::size_t head_end = std::string::npos;
        while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
            auto got = client_->read();
            if (!got || got->empty()) {
                return std::nullopt;
            }
            bytes += *got;
        }
        WebAnswer answer;
        // The + 2 keeps the line end of the last header, so patterns that end in \r\n match that
        // header too. Header names are looked for in lower case only.
        answer.head = bytes.substr(0, head_end + 2);
        std::smatch match;
        if (!std::regex_search(answer.head, match, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) {
            return std::nullopt;
        }
        answer.status = std::stoi(match[1].str());
        std::size_t length = 0;
        if (std::regex_search(answer.head, match, std::regex(R"(\r\ncontent-length: (\d+)\r\n)"))) {
            length = std::stoul(match[1].str());
        }
        answer.body = bytes.substr(head_end + 4);
        if (answer.body.size() < length) {
            // Reading exactly what is missing leaves the kept-alive connection at the start of the
            // next answer.
            auto rest = client_->read_exactly(length - answer.body.size());
            if (!rest) {
                return std::nullopt;
            }
            answer.body += *rest;
        }
        return answer;
    }

    void remember(const WebAnswer& answer) {
        static const std::regex kSetCookie(R"(\r\nset-cookie: ([^=]+)=([^;\r]*))");
        for (auto it = std::sregex_iterator(answer.head.begin(), answer.head.end(), kSetCookie);
             it != std::sregex_iterator(); ++it) {
            // An empty value is how a server takes a cookie back, so the cookie is removed instead
            // of being sent empty.
            if ((*it)[2].str().empty()) {
                cookies_.erase((*it)[1].str());
            } else {
                cookies_[(*it)[1].str()] = (*it)[2].str();
            }
        }
        std::smatch match;
        // A page without a token leaves the earlier one in force. The re delimiter is needed
        // because the pattern itself contains )" in its middle.
        if (std::regex_search(answer.body, match, std::regex(R"re(name="csrf" value="([0-9a-f]{64})")re"))) {
            csrf_ = match[1].str();
        }
    }

    SocketAddress site_;
    IpAddress from_;
    std::unique_ptr<TlsTestClient> client_;
    std::map<std::string, std::string> cookies_;
    std::string csrf_;
    int requests_ = 0;
};

// Returns nothing when all is as expected, otherwise the first mismatch: no answer, then the
// status, then the text, which is checked only when given.
std::optional<std::string> expect(const std::optional<WebAnswer>& answer, int status, std::string_view step,
                                  std::string_view text = "") {
    if (!answer) {
        return fmt::format("{}: no answer", step);
    }
    if (answer->status != status) {
        return fmt::format("{}: status {} where {} was due", step, answer->status, status);
    }
    if (!text.empty() && answer->body.find(text) == std::string::npos) {
        return fmt::format("{}: the page does not show \"{}\"", step, text);
    }
    return std::nullopt;
}

// Sign-up, the account page, log-out, log-in and the account page again.
std::optional<std::string> web_visit(const SocketAddress& site, const IpAddress& from, int& requests) {
    // The steps build on one another through the cookies and the token in player, so after the
    // first problem the rest are skipped and that problem is returned. requests is set either way.
    WebPlayer player(site, from);
    const std::string credentials = fmt::format("name={}&password={}", kWebName, kWebPassword);
    std::optional<std::string> problem = expect(player.get("/signup"), 200, "the sign-up page");
    if (!problem) {
        problem = expect(player.post("/signup", credentials + "&confirm=" + kWebPassword), 200, "signing up");
    }
    if (!problem) {
        problem = expect(player.get("/account"), 200, "the account page", kWebName);
    }
    if (!problem) {
        problem = expect(player.post("/logout", ""), 303, "logging out");
    }
    if (!problem) {
        problem = expect(player.get("/login"), 200, "the log-in page");
    }
    if (!problem) {
        problem = expect(player.post("/login", credentials), 303, "logging in");
    }
    if (!problem) {
        problem = expect(player.get("/account"), 200, "the account page after logging in", kWebName);
    }
    requests = player.requests();
    return problem;
}

// ---------------------------------------------------------------------------------------------
// The run

bool wait_started(ServerProcess& server) {
    return server.wait_for_out("website redirect listening", 30s);
}

void check_swarm(const SwarmFigures& swarm, milliseconds storm, milliseconds grace, Failures& failures) {
    if (swarm.outlived > 0) {
        failures.fail(fmt::format("{}: {} clients outlived the server's time-out of {} s", swarm.name, swarm.outlived,
                                  swarm.timeout.count() / 1000));
    }
    if (swarm.opened == 0) {
        failures.fail(fmt::format("{}: no client was opened", swarm.name));
    }
    // A storm longer than the time-out and the grace must have seen the server cut some off.
    if (swarm.timeout.count() > 0 && storm > swarm.timeout + grace && swarm.cut == 0) {
        failures.fail(fmt::format("{}: the server cut none off", swarm.name));
    }
}

}  // namespace

// Checks its preconditions in order and returns early with a failure until the server is up; from
// then on it goes through to the end. failures writes straight into report, so an early return
// already carries its message.
TlsHostileLoadReport run_tls_hostile_load(const TlsHostileLoadOptions& options) {
    TlsHostileLoadReport report;
    Failures failures(report.failures, report.failed, options.progress);
    const auto began = SteadyClock::now();
    if (options.attackers.size() < kAttackersNeeded) {
        failures.fail(fmt::format("at least {} attacker addresses are needed", kAttackersNeeded));
        return report;
    }
    if (const std::uint64_t open_files = raise_open_file_limit(); open_files < kHostileLoadOpenFiles) {
        failures.fail(fmt::format("the open-file limit is {}, too low for this load", open_files));
        return report;
    }
    TempDir dir;
    if (!make_certificate(dir.path() / "chain.pem", dir.path() / "key.pem", KeyKind::P256, kSiteHost)) {
        failures.fail("openssl could not make a test certificate");
        return report;
    }
    if (auto problem = add_visit_accounts(dir.path())) {
        failures.fail(*problem);
        return report;
    }
    // The certificate paths are relative to the server's working directory, where the two files
    // were just written.
    ServerProcess server({"serve", "--bind", options.server.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                          "key.pem", "--web-origin", "https://" + kSiteHost},
                         dir.path());
    if (!wait_started(server)) {
        failures.fail(fmt::format("the server did not start: {}", server.err()));
        return report;
    }
    // Lets the start-up settle, because the sample that follows is the measure for settle(), the
    // memory budget and the thread ceiling.
    std::this_thread::sleep_for(300ms);
    report.resting = sample(server.pid());
    // Declared after server, so on return it stops sampling before the process is killed.
    Sampler sampler(server.pid());
    failures.note(fmt::format("at rest: {} descriptors, {} threads, {} KiB", report.resting.descriptors,
                              report.resting.threads, report.resting.rss_kib));

    // The limits, overrun on each listener in turn.
    struct Listener {
        std::string name;
        std::uint16_t port;
        std::size_t limit;
    };
    for (const Listener& listener : {Listener{"tunnel", kTunnelPort, kTunnelLimit}, Listener{"web", kWebPort, kWebLimit},
                                     Listener{"http", kHttpPort, kWebLimit}}) {
        Held one_address;
        Held many;
        report.listeners.push_back(overrun_listener(server, listener.name, {options.server, listener.port},
                                                    listener.limit, options.attackers, one_address, many));
        const auto& figures = report.listeners.back();
        for (auto& problem : listener_problems(figures)) {
            failures.fail(std::move(problem));
        }
        failures.note(fmt::format("{}: {} attempted, {} held ({} from one address); refusal lines: {} open limit, "
                                  "{} per address",
                                  figures.name, figures.attempted, figures.held, figures.held_from_one_address,
                                  figures.open_limit_lines, figures.per_address_lines));
        // settle() can see the server at rest only once these are closed; otherwise it would use
        // up its 20 s.
        one_address.sockets.clear();
        many.sockets.clear();
        // Let the server close them all before the next listener's count.
        settle(server.pid(), report.resting, 20s);
    }

    // The storm.
    const std::string hello = client_hello();
    const auto kinds = swarm_kinds(options.tunnel_population, hello);
    const auto addresses = swarm_addresses(kinds, options.attackers);
    std::vector<std::unique_ptr<Swarm>> swarms;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The threads keep plain pointers to the swarms, so the swarms may be cleared only after
        // the threads.
        swarms.push_back(std::make_unique<Swarm>(kinds[i], options.server, addresses[i], options.grace));
    }
    // The overruns above have already left refusals in the same log; subtracting them later leaves
    // those of the storm.
    const std::size_t refusals_before = occurrences(server.err(), " refused: limit ");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> churned{0};
    std::vector<std::jthread> threads;
    for (auto& swarm : swarms) {
        // Each swarm finishes on its own thread, so that every one watches its clients until the end.
        threads.emplace_back([&stop, swarm = swarm.get()] { swarm->run(stop, 10s); });
    }
    for (int t = 0; t < options.churn_threads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread, 5 for thread 0 and 7924 for thread 1, gives each thread the
            // same sequence of numbers in every run.
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 5);
            const Context context = client_context();
            while (!stop.load()) {
                // The churn's addresses are the last ones, which the swarms reach last.
                const auto& from = options.attackers[options.attackers.size() - 1 - random() % 8];
                churn_once(options.server, from, context.get(), hello, random);
                ++churned;
            }
        });
    }
    // Starts as a problem, so a visit counts as served only when its thread has replaced this with
    // nothing. The main thread reads it after the join, which makes a lock unnecessary.
    std::optional<std::string> game_problem = "the game visit did not end";
    std::optional<std::string> web_problem = "the website visit did not end";
    int web_requests = 0;
    std::jthread game_player([&] {
        std::this_thread::sleep_for(options.storm / 3);
        const auto start = SteadyClock::now();
        // An exception that left the thread's function would end the whole test program.
        try {
            const game_client::TlsOptions tls{kSiteHost, dir.path() / "chain.pem"};
            // The visit is given the addresses of these proxies, so its traffic for the three
            // ports passes through the tunnel listener.
            TunnelProxy redirector({options.server, kTunnelPort}, kRedirectorPort, options.game_player,
                                   options.game_player, tls);
            TunnelProxy lobby({options.server, kTunnelPort}, kLobbyPort, options.game_player, options.game_player,
                              tls);
            TunnelProxy qos({options.server, kTunnelPort}, kQosHttpPort, options.game_player, options.game_player,
                            tls);
            game_problem = game_visit({redirector.address(), lobby.address(), qos.address(), options.server},
                                      options.game_player);
        } catch (const std::exception& e) {
            game_problem = e.what();
        }
        report.game_player_took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    });
    std::jthread web_player([&] {
        std::this_thread::sleep_for(options.storm / 3);
        const auto start = SteadyClock::now();
        try {
            web_problem = web_visit({options.server, kWebPort}, options.web_player, web_requests);
        } catch (const std::exception& e) {
            web_problem = e.what();
        }
        report.web_player_took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    });
    std::this_thread::sleep_for(options.storm);
    // The players are joined before stop is set, so the load lasts through both visits, even when
    // they take longer than the storm.
    game_player.join();
    web_player.join();
    stop = true;
    // Joins the threads, which first lets each swarm spend up to about 10 s in finish(); figures()
    // may be read only after this.
    threads.clear();
    report.game_player_served = !game_problem;
    report.web_player_served = !web_problem;
    if (game_problem) {
        failures.fail(fmt::format("the game player was not served through the tunnel: {}", *game_problem));
    }
    if (web_problem) {
        failures.fail(fmt::format("the website player was not served: {}", *web_problem));
    }
    for (auto& swarm : swarms) {
        report.swarms.push_back(swarm->figures());
        check_swarm(report.swarms.back(), options.storm, options.grace, failures);
        report.slow_clients += report.swarms.back().opened;
    }
    swarms.clear();
    report.churned = churned;
    report.storm_refusals = occurrences(server.err(), " refused: limit ") - refusals_before;
    failures.note(fmt::format("storm over: {} slow clients, {} churned; the game player {} in {} ms, the website "
                              "player {} in {} ms ({} requests)",
                              report.slow_clients, report.churned, report.game_player_served ? "served" : "NOT served",
                              report.game_player_took.count(), report.web_player_served ? "served" : "NOT served",
                              report.web_player_took.count(), web_requests));

    // Nothing left behind.
    report.after = settle(server.pid(), report.resting, options.settle);
    // Read after settle(), so the peaks cover the time of winding down as well.
    report.peak = sampler.peak();
    // At most one thread per connection the limits allow, besides those at rest.
    const std::size_t most_threads = report.resting.threads + kTunnelLimit + 2 * kWebLimit;
    if (report.peak.threads > most_threads) {
        failures.fail(fmt::format("{} threads at the peak, more than the limits allow ({})", report.peak.threads,
                                  most_threads));
    }
    const std::string err = server.err();
    report.handshake_lines = occurrences(err, ": TLS handshake: ");
    check_after_load(report.resting, report.peak, report.after, kMemoryPerThreadKib, server.running(), err, failures);
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

// Each line ends in a line break except the last. The longest cut and the elapsed time are turned
// from milliseconds into seconds with one decimal, so 12345 shows as 12.3.
std::string summary(const TlsHostileLoadReport& report) {
    std::string text = fmt::format(
        "server at rest: {} descriptors, {} threads, {} KiB; peak: {} descriptors, {} threads, {} KiB; "
        "after: {} descriptors, {} threads, {} KiB\n",
        report.resting.descriptors, report.resting.threads, report.resting.rss_kib, report.peak.descriptors,
        report.peak.threads, report.peak.rss_kib, report.after.descriptors, report.after.threads,
        report.after.rss_kib);
    for (const auto& listener : report.listeners) {
        text += fmt::format("{} (tcp/{}, limit {}): {} attempted, {} held, {} from one address; refused {} at the "
                            "open limit, {} per address\n",
                            listener.name, listener.port, listener.limit, listener.attempted, listener.held,
                            listener.held_from_one_address, listener.open_limit_lines, listener.per_address_lines);
    }
    for (const auto& swarm : report.swarms) {
        text += fmt::format("{} ({} kept, time-out {}): {} opened, {} cut off (the longest after {:.1f} s), {} turned "
                            "away, {} open at the end, {} outlived\n",
                            swarm.name, swarm.kept,
                            swarm.timeout.count() > 0 ? fmt::format("{} s", swarm.timeout.count() / 1000) : "none",
                            swarm.opened, swarm.cut, static_cast<double>(swarm.longest_cut.count()) / 1000.0,
                            swarm.turned_away, swarm.open_at_end, swarm.outlived);
    }
    text += fmt::format(
        "storm: {} slow clients, {} churned connections; {} refusal lines during the storm, {} TLS handshake lines "
        "in all\n"
        "game player through the tunnel: {} in {} ms; website player: {} in {} ms\n"
        "failures {} | {:.1f} s",
        report.slow_clients, report.churned, report.storm_refusals, report.handshake_lines,
        report.game_player_served ? "served" : "NOT served", report.game_player_took.count(),
        report.web_player_served ? "served" : "NOT served", report.web_player_took.count(), report.failures,
        static_cast<double>(report.elapsed.count()) / 1000.0);
    return text;
}

}  // namespace testing_support

/*
 * Exercises the test client for the lobby protocol: its password scrambling, percent escaping,
 * packet framing, keepalive answers, waiting on many clients and sign-up helpers. The scrambler
 * and parsing tests are plain calls. The others open a real loopback connection to a fake peer,
 * which accepts one client on its own thread and runs a scripted session such as an echo, a torn
 * packet or a small lobby. Results written on that thread, such as the peer address or the
 * recorded requests, may be read after join() and not before, and a session that reads until the
 * end needs the client closed first.
 */
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "client/lobby_client.hpp"
#include "client/password_scrambler.hpp"

using namespace std::chrono_literals;
using testing_support::LobbyClient;
using testing_support::SessionKey;

namespace {

// Two separate loopback addresses, so that a test can tell the client's own end of a connection
// from the server's.
const IpAddress kServerIp = *IpAddress::parse_v4("127.0.8.1");
const IpAddress kClientIp = *IpAddress::parse_v4("127.0.8.2");

// ScriptedLobby hands out this same key, so a password sent through a whole handshake can be
// compared with kHunterText as well.
constexpr SessionKey kCountingKey{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The two published texts, decoded with the key 00 01 ... 0f.
constexpr std::string_view kHunterText = "~3+~L}~.FNje7dBUV+:I'<.4<K3'Qt}";
// Held as hex and built once at start-up: 62 digits, two per byte, give 31 bytes, the length of
// kHunterText.
const std::string kSkaterText = [] {
    const std::string_view hex = "7e7e21484c7d7e7c563e53645927667a774d5d6d4c5d505760705449743842";
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        text += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return text;
}();

// Copies by range and not as a C string, so zero bytes inside or at the end of a body survive.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Decoded byte to the decoder's residue and back, as the lobby's decoding step reads it.
unsigned residue_of(unsigned char decoded) { return decoded >= 96 ? decoded - 96u : decoded; }
unsigned char decoded_of(unsigned char encoded, unsigned offset) {
    // Adding 96 keeps the difference from going below zero, since an encoded byte is at least 32
    // and an offset at most 95. Residues under 32 stand for the bytes 96 to 127, the rest for
    // themselves. With encoded '3' (51) and offset 43, g is 8 and the result is 104, 'h'.
    const unsigned g = (encoded - offset + 96) % 96;
    return static_cast<unsigned char>(g < 32 ? g + 96 : g);
}

TEST(PasswordScrambler, ReproducesThePublishedTexts) {
    EXPECT_EQ(testing_support::scramble_password(kCountingKey, "hunter22", " "), kHunterText);
    EXPECT_EQ(testing_support::scramble_password(kCountingKey, "Sk8ter Boi", "ABCDE"), kSkaterText);
}

// The published text fixes the key's offset at every position; with those offsets every byte
// the encoding can carry must come back at every position, not only the vectors' letters.
TEST(PasswordScrambler, EveryEncodableByteDecodesBackAtEveryPosition) {
    // The decoded form behind kHunterText: 8 password bytes, the 0x7f that ends them, then 21
    // bytes of padding, 30 in all. The length must equal kScrambledLength, because the loop below
    // indexes both together.
    const std::string plain = std::string("hunter22") + '\x7f' + std::string(21, ' ');
    std::array<unsigned, testing_support::kScrambledLength> offset{};
    for (std::size_t i = 0; i < offset.size(); ++i) {
        const auto x = static_cast<unsigned char>(kHunterText[1 + i]);
        // Solves the encoding for its offset. At position 0, '3' is 51 and 'h' is 104 with residue
        // 8, so the offset is (51 + 96 - 8) % 96 = 43. The added 96 keeps the unsigned subtraction
        // from wrapping.
        offset[i] = (x + 96 - residue_of(static_cast<unsigned char>(plain[i]))) % 96;
    }
    // These 96 values cover each residue modulo 96 exactly once. Filling all 30 positions with the
    // same byte tests it everywhere in a single call.
    for (unsigned byte = 0x20; byte <= 0x7F; ++byte) {
        const std::string decoded(testing_support::kScrambledLength, static_cast<char>(byte));
        const std::string text = testing_support::scramble_decoded(kCountingKey, decoded);
        ASSERT_EQ(text.size(), 31u);
        // The leading '~' is a marker and carries no password byte, which is why position i is
        // read from text[1 + i].
        ASSERT_EQ(text[0], '~');
        for (std::size_t i = 0; i < offset.size(); ++i) {
            const auto x = static_cast<unsigned char>(text[1 + i]);
            // Checked before decoding, because decoded_of reduces modulo 96 and would map a byte
            // outside the range onto a valid one.
            ASSERT_TRUE(x >= 0x20 && x <= 0x7F) << "byte " << byte << " position " << i;
            ASSERT_EQ(decoded_of(x, offset[i]), byte) << "position " << i;
        }
    }
}

TEST(PasswordScrambler, TheKeyChangesTheText) {
    constexpr SessionKey kShiftedKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_NE(testing_support::scramble_password(kShiftedKey, "hunter22"), kHunterText);
    EXPECT_NE(testing_support::scramble_password(SessionKey{}, "hunter22"), kHunterText);
}

TEST(PasswordScrambler, RefusesWhatTheEncodingCannotCarry) {
    // In order: a password one byte too long, since the end marker takes one of the 30 places; a
    // control character; no padding though room is left; a padding byte above 0x7f; and decoded
    // text that is not exactly 30 bytes. They are wrapped in lambdas so that each throws inside
    // its own EXPECT_THROW.
    const std::vector<std::function<void()>> mistakes = {
        [] { testing_support::scramble_password(kCountingKey, std::string(30, 'a')); },
        [] { testing_support::scramble_password(kCountingKey, "tab\there"); },
        [] { testing_support::scramble_password(kCountingKey, "short", ""); },
        [] { testing_support::scramble_password(kCountingKey, "short", "\x80"); },
        [] { testing_support::scramble_decoded(kCountingKey, std::string(29, 'a')); },
    };
    for (std::size_t i = 0; i < mistakes.size(); ++i) {
        EXPECT_THROW(mistakes[i](), std::invalid_argument) << "case " << i;
    }
    // A 29-byte password leaves no room for padding, so none is needed.
    EXPECT_EQ(testing_support::scramble_password(kCountingKey, std::string(29, 'a'), "").size(), 31u);
}

TEST(PercentEscape, EscapesWhatMayNotStandBareInAValue) {
    // Punctuation as found in scrambled text passes unchanged. The percent sign must itself be
    // escaped, or a decoder would take it for the start of an escape. Hex digits come out in upper
    // case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~3+~L}~.FNje", "~3+~L}~.FNje"},
        {"a b", "a%20b"},
        {"\"", "%22"},
        {"100%", "100%25"},
        {"\x7f", "%7F"},
        {"", ""},
    };
    for (const auto& [bytes, escaped] : cases) {
        EXPECT_EQ(testing_support::percent_escape(bytes), escaped) << bytes;
    }
}

// One connection accepted on 127.0.8.1 and handed to `session` on its own thread.
class FakePeer {
public:
    // Binds on the calling thread with port 0, so the system picks a free port and address() is
    // valid as soon as the constructor returns. A client may connect before the thread reaches its
    // accept. The thread captures this, so the object has to stay where it was built; it can be
    // neither copied nor moved.
    explicit FakePeer(std::function<void(Socket&)> session) {
        auto listener = bind_tcp_listener(kServerIp, 0);
        if (!listener) {
            throw std::runtime_error(listener.error().text);
        }
        listener_ = std::move(*listener);
        address_ = *listener_.local_address();
        thread_ = std::thread([this, session = std::move(session)] {
            pollfd ready{listener_.fd(), POLLIN, 0};
            // Bounds the wait to five seconds. If a test fails before it connects, the thread
            // still ends and join() does not hang.
            if (::poll(&ready, 1, 5000) != 1) {
                return;
            }
            auto connection = accept_connection(listener_);
            if (!connection) {
                return;
            }
            // Written on the session thread without a lock; the join is what makes it readable
            // from the test.
            peer_ = *connection->peer_address();
            session(*connection);
        });
    }
    // Waits for the session to return. Declare the peer before its client and after anything the
    // session captures by reference: the client is then destroyed first, and the captured objects
    // outlive the thread.
    ~FakePeer() { join(); }

    // May be called early by a test and again by the destructor; the second call finds nothing
    // joinable and does nothing.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    SocketAddress address() const { return address_; }
    SocketAddress peer() const { return peer_; }  // after join()

private:
    Socket listener_;
    SocketAddress address_;
    SocketAddress peer_;
    std::thread thread_;
};

bool write_all(Socket& socket, std::string_view bytes) {
    // One send call, with a short write reported as false. MSG_NOSIGNAL turns writing to a closed
    // connection into an error return, where SIGPIPE would end the whole test program.
    return ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends back every byte, `chunk` bytes per write, until the client closes.
std::function<void(Socket&)> echo(std::size_t chunk) {
    return [chunk](Socket& socket) {
        std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                return;
            }
            // The last piece may be shorter: 10 bytes with a chunk of 7 go out as 7 and 3. The
            // chunk must not be zero, or the loop would not advance.
            for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += chunk) {
                const std::size_t size = std::min(chunk, static_cast<std::size_t>(got) - at);
                if (!write_all(socket, std::string_view(buffer.data() + at, size))) {
                    return;
                }
            }
        }
    };
}

LobbyClient connect_to(const FakePeer& peer) {
    auto client = LobbyClient::connect(peer.address(), kClientIp, 0ms);
    if (!client) {
        // Throws because the fatal gtest assertions need a function returning void; gtest reports
        // the exception as a failure of the running test.
        throw std::runtime_error(client.error().text);
    }
    return std::move(*client);
}

TEST(LobbyClientFraming, PacketsComeBackWholeThroughAnEchoInPieces) {
    // Single bytes and pieces of 7 both split the 12-byte header, while 4096 exceeds the largest
    // packet here, 3012 bytes, so several packets may arrive in one read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        FakePeer peer(echo(chunk));
        LobbyClient client = connect_to(peer);
        EXPECT_EQ(client.local_address().ip, kClientIp);

        // Also the list of expected replies. The second body carries its own closing zero and the
        // third is empty, so the comparison shows that send_body adds nothing to what it is given.
        const std::vector<Packet> sent = {
            {Tag("news"), kZeroCode, Fields().with("NAME", "client.cfg").encode()},
            {Tag("news"), Tag("new8"), {'S', 'E', 'R', 'V', 'E', 'R', '=', 'x', '\0'}},
            {Tag("~png"), kZeroCode, {}},
            {Tag("usld"), kZeroCode, std::vector<std::uint8_t>(3000, 'z')},
        };
        ASSERT_TRUE(client.send(sent[0].tag, Fields().with("NAME", "client.cfg")));
        ASSERT_TRUE(client.send_body(sent[1].tag, as_text(sent[1].body), sent[1].code));
        ASSERT_TRUE(client.send_body(sent[2].tag, ""));
        ASSERT_TRUE(client.send_body(sent[3].tag, as_text(sent[3].body)));
        for (const auto& expected : sent) {
            const auto got = client.receive(2s);
            ASSERT_TRUE(got) << "chunk " << chunk << ": " << client.end_reason();
            EXPECT_EQ(got->tag, expected.tag);
            EXPECT_EQ(got->code, expected.code);
            EXPECT_EQ(got->body, expected.body);
        }
        EXPECT_EQ(client.received().size(), sent.size());
        // Closing ends the echo's recv loop, which lets join() return, and after that peer() may
        // be read.
        client.close();
        peer.join();
        EXPECT_EQ(peer.peer().ip, kClientIp);
    }
}

TEST(LobbyClientFraming, ReceivingByTagPassesOverOthersButKeepsThem) {
    FakePeer peer(echo(4096));
    LobbyClient client = connect_to(peer);
    // The explicit length is needed: built from a C string, the view would stop at the zero and be
    // empty.
    ASSERT_TRUE(client.send_body(Tag("~png"), std::string_view("\0", 1)));
    ASSERT_TRUE(client.send_body(Tag("+fup"), std::string_view("\0", 1)));
    // The echo returns packets in the order sent, so both earlier ones arrive before the skey
    // reply and have to be skipped to reach it.
    const auto reply = client.request(Tag("skey"), testing_support::skey_fields());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, Tag("skey"));
    ASSERT_EQ(client.received().size(), 3u);
    EXPECT_EQ(client.received()[0].tag, Tag("~png"));
    EXPECT_EQ(client.received()[1].tag, Tag("+fup"));
}

TEST(LobbyClientFraming, ATimeOutIsNotAClose) {
    FakePeer peer([](Socket& socket) {
        std::array<char, 1> byte{};
        ::recv(socket.fd(), byte.data(), byte.size(), 0);  // the client's go-ahead, then close
    });
    LobbyClient client = connect_to(peer);
    // An empty result can mean a time-out or an ended connection; closed() tells them apart. The
    // peer is still blocked in recv here, so this one has to be a time-out.
    EXPECT_FALSE(client.receive(50ms));
    EXPECT_FALSE(client.closed());
    ASSERT_TRUE(client.send_wire("x"));
    EXPECT_TRUE(client.expect_closed(2s));
    EXPECT_EQ(client.end_reason(), "closed by the server");
    EXPECT_FALSE(client.receive(10ms));
}

TEST(LobbyClientFraming, ACloseInsideAPacketIsToldApart) {
    // The last header byte gives a total length of 0x20, 32 bytes with the header counted. Only 14
    // are sent, so the close falls 18 bytes short of a whole packet.
    FakePeer peer([](Socket& socket) { write_all(socket, std::string_view("news\0\0\0\0\0\0\0\x20zz", 14)); });
    LobbyClient client = connect_to(peer);
    EXPECT_FALSE(client.receive(2s));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(client.end_reason(), "closed inside a packet");
}

TEST(LobbyClientFraming, AHeaderShorterThanItselfEndsTheConnection) {
    FakePeer peer([](Socket& socket) {
        // A length of 11 is the nearest value below the 12-byte header. The peer then waits in
        // recv and does not close, so the end the client reports comes from its own framing check.
        write_all(socket, std::string_view("news\0\0\0\0\0\0\0\x0b", 12));
        std::array<char, 1> byte{};
        ::recv(socket.fd(), byte.data(), byte.size(), 0);
    });
    LobbyClient client = connect_to(peer);
    EXPECT_TRUE(client.expect_closed(2s));
    EXPECT_EQ(client.end_reason(), "framing error: packet length 11 is shorter than its header");
    client.close();
}

std::string wire_of(Tag tag) {
    // The body is a single zero byte. Returning a string lets a test join two packets into one
    // write.
    const auto wire = encode(Packet{tag, kZeroCode, {0}});
    return std::string(wire->begin(), wire->end());
}

TEST(LobbyClientKeepalives, AnsweredAtOnceAndPassedOverWhenAsked) {
    std::string answer;
    FakePeer peer([&answer](Socket& socket) {
        // Both packets go out in one write with the keepalive first, so the client has to deal
        // with it before it can return the second.
        write_all(socket, wire_of(Tag("~png")) + wire_of(Tag("+fup")));
        std::array<char, 64> buffer{};
        pollfd ready{socket.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) == 1) {
            const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
            // A failed recv gives -1, which as an unsigned size would be enormous; it is clamped
            // to an empty answer.
            answer.assign(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
    });
    LobbyClient client = connect_to(peer);
    client.answer_keepalives(true);
    const auto got = client.receive(2s);
    ASSERT_TRUE(got) << client.end_reason();
    EXPECT_EQ(got->tag, Tag("+fup"));
    // The keepalive is hidden from receive() but still recorded, in order of arrival.
    ASSERT_EQ(client.received().size(), 2u);
    EXPECT_EQ(client.received()[0].tag, Tag("~png"));
    // The peer thread writes answer, so it must have ended before the string is read.
    peer.join();
    EXPECT_TRUE(answer.starts_with("~png")) << answer;
}

TEST(LobbyClientMany, WaitForAnyNamesOnlyTheClientsWithSomethingToRead) {
    const auto until_closed = [](Socket& socket) {
        std::array<char, 64> buffer{};
        while (::recv(socket.fd(), buffer.data(), buffer.size(), 0) > 0) {
        }
    };
    FakePeer silent(until_closed);
    FakePeer talking([&](Socket& socket) {
        write_all(socket, wire_of(Tag("+fup")));
        until_closed(socket);
    });
    std::vector<LobbyClient> clients;
    clients.push_back(connect_to(silent));
    clients.push_back(connect_to(talking));
    // The result holds positions in the vector, not clients: the silent one at 0 is left out.
    EXPECT_EQ(game_client::wait_for_any(clients, 5s), std::vector<std::size_t>{1});
    ASSERT_TRUE(clients[1].receive(0ms));
    // The one packet has been taken and neither peer sends more, so the wait runs out and names
    // nobody.
    EXPECT_TRUE(game_client::wait_for_any(clients, 20ms).empty());
    // A client closed on this side is named too, although its peer sent nothing.
    clients[0].close();
    EXPECT_EQ(game_client::wait_for_any(clients, 5s), std::vector<std::size_t>{0});
    clients.clear();
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign; a shorter tail is copied as it
        // stands. In "a%20b" the digits 20 become a space, and i skips them so that the next
        // character read is 'b'.
        if (text[i] == '%' && i + 2 < text.size()) {
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// A lobby that answers the handshake with the counting key and records every request.
struct ScriptedLobby {
    // Filled on the peer's thread; read it after join(). The session keeps a pointer to this
    // object, so the lobby has to be declared before its FakePeer.
    std::vector<Packet> requests;

    std::function<void(Socket&)> session() {
        return [this](Socket& socket) {
            FrameDecoder decoder(4096);
            std::vector<std::uint8_t> buffer;
            for (;;) {
                // At most one packet is taken out per read, so this relies on bytes_wanted() not
                // reaching past the current packet. Otherwise a second request could sit in the
                // decoder while the client waits for its reply.
                buffer.resize(decoder.bytes_wanted());
                const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    return;
                }
                decoder.append(std::span(buffer.data(), static_cast<std::size_t>(got)));
                auto result = decoder.next_packet();
                auto* packet = std::get_if<Packet>(&result);
                if (packet == nullptr) {
                    continue;
                }
                requests.push_back(*packet);
                if (auto reply = answer(*packet)) {
                    write_all(socket, as_text(*encode(*reply)));
                }
            }
        };
    }

    // A reply repeats the tag of its request, which is how the client finds it. Requests without a
    // case here, addr among them, get no answer, so the handshake must not wait for one.
    static std::optional<Packet> answer(const Packet& request) {
        const auto reply = [&](Fields fields, Tag code = kZeroCode) {
            return Packet{request.tag, code, fields.encode()};
        };
        if (request.tag == Tag("skey")) {
            return reply(Fields().with("SKEY", "$000102030405060708090a0b0c0d0e0f"));
        }
        if (request.tag == Tag("news")) {
            return reply(Fields());
        }
        if (request.tag == Tag("acct")) {
            return reply(Fields().with("NAME", "hunter"));
        }
        if (request.tag == Tag("auth")) {
            return reply(Fields(), Tag("pass"));
        }
        return std::nullopt;
    }
};

// Keeps the order of the fields. A body that cannot be read as fields gives an empty list, which
// then fails the comparison in the test.
std::vector<std::string> keys_of(const Packet& packet) {
    std::vector<std::string> keys;
    const auto fields = testing_support::fields_of(packet);
    if (!fields) {
        return keys;
    }
    for (const auto& item : fields->items()) {
        keys.push_back(item.key);
    }
    return keys;
}

TEST(LobbyClientHelpers, HandshakeAndSignUpSendWhatTheGameSends) {
    ScriptedLobby lobby;
    FakePeer peer(lobby.session());
    LobbyClient client = connect_to(peer);

    ASSERT_TRUE(client.handshake()) << client.end_reason();
    ASSERT_TRUE(client.session_key());
    EXPECT_EQ(*client.session_key(), kCountingKey);
    const auto created = client.sign_up("hunter", "hunter22");
    ASSERT_TRUE(created);
    EXPECT_EQ(testing_support::field_of(*created, "NAME"), "hunter");
    const auto refused = client.log_in("hunter", "hunter22");
    // A refusal still arrives as a packet, with the reason in its code; an empty result would mean
    // that no reply came.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, Tag("pass"));
    client.close();
    peer.join();

    ASSERT_EQ(lobby.requests.size(), 5u);
    const auto& addr = lobby.requests[0];
    EXPECT_EQ(addr.tag, Tag("addr"));
    EXPECT_EQ(testing_support::field_of(addr, "ADDR"), "127.0.8.2");
    // Asked after close(), so the client must still know the port it used.
    EXPECT_EQ(testing_support::field_of(addr, "PORT"), std::to_string(client.local_address().port));
    EXPECT_EQ(lobby.requests[1].tag, Tag("skey"));
    EXPECT_EQ(lobby.requests[2].tag, Tag("news"));
    EXPECT_EQ(testing_support::field_of(lobby.requests[2], "NAME"), "client.cfg");

    const auto& acct = lobby.requests[3];
    // Compares names and order together, so a field added, dropped or moved in the sign-up request
    // fails here.
    EXPECT_EQ(keys_of(acct), (std::vector<std::string>{"VERS", "SKU", "SLUS", "SDKVERS", "BUILDDATE", "MAIL", "GEND",
                                                       "SPAM", "BORN", "FROM", "LANG", "LOGD", "ENTL", "NAME", "MAC",
                                                       "PASS"}));
    // The scrambled text can hold characters that are escaped in a field value, so the escapes are
    // undone before comparing.
    EXPECT_EQ(percent_decoded(*testing_support::field_of(acct, "PASS")), kHunterText);

    const auto& auth = lobby.requests[4];
    EXPECT_EQ(testing_support::field_of(auth, "NAME"), "hunter");
    EXPECT_EQ(percent_decoded(*testing_support::field_of(auth, "PASS")), kHunterText);
    EXPECT_FALSE(testing_support::field_of(auth, "TOKEN"));
}

TEST(LobbyClientHelpers, CompanionTokensAndFieldEdits) {
    const std::string owner(64, 'a');
    EXPECT_EQ(testing_support::companion_token(owner, 2), owner + "-2");
    EXPECT_EQ(testing_support::companion_token(owner, 3, "Buddy"), owner + "-3-Buddy");

    const Fields base = testing_support::pers_fields("hunter");
    const Fields changed = testing_support::replaced(base, "PERS", "other");
    EXPECT_EQ(changed.get("PERS"), "other");
    // Replacing a value must leave the key in its place at the front and not move it to the end.
    EXPECT_EQ(changed.items().front().key, "PERS");
    EXPECT_EQ(testing_support::replaced(base, "CDEV", "x").items().back().key, "CDEV");
    EXPECT_FALSE(testing_support::without(base, "PERS").get("PERS"));
    EXPECT_EQ(testing_support::without(base, "PERS").size(), base.size() - 1);
}

TEST(LobbyClientHelpers, SessionKeyParsing) {
    // The accepted form is a dollar sign and 32 hex digits in either case. Each refused text
    // breaks one rule: no dollar sign, two digits too few, and a last digit that is not hex.
    EXPECT_EQ(testing_support::parse_session_key("$000102030405060708090a0b0c0d0e0f"), kCountingKey);
    EXPECT_EQ(testing_support::parse_session_key("$000102030405060708090A0B0C0D0E0F"), kCountingKey);
    EXPECT_FALSE(testing_support::parse_session_key("000102030405060708090a0b0c0d0e0f"));
    EXPECT_FALSE(testing_support::parse_session_key("$000102030405060708090a0b0c0d0e"));
    EXPECT_FALSE(testing_support::parse_session_key("$000102030405060708090a0b0c0d0e0g"));
}

}  // namespace

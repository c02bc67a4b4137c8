// Packets and messages: batches and replies longer than a packet, text
// conversion, and hostile byte streams that must end only their own connection.
#include "emulator/Tds.h"
#include "tests/emulator/support/EmulatorFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

// A plain TCP client that speaks raw bytes.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~RawConnection() { ::close(fd_); }

    bool send(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends one message as packets of packetSize.
    bool sendMessage(uint8_t type, const std::vector<uint8_t>& payload, size_t packetSize = 4096) {
        std::vector<uint8_t> out;
        uint8_t id = 1;
        tds::appendPackets(out, type, payload.data(), payload.size(), static_cast<uint32_t>(packetSize), 0,
                           id, true);
        return send(out);
    }

    // The payload of the next whole message from the server; empty when it closed.
    std::vector<uint8_t> readMessage() {
        std::vector<uint8_t> payload;
        for (;;) {
            uint8_t header[8];
            if (!readExactly(header, 8)) {
                return {};
            }
            size_t length = (header[2] << 8) | header[3];
            std::vector<uint8_t> body(length - 8);
            if (!readExactly(body.data(), body.size())) {
                return {};
            }
            payload.insert(payload.end(), body.begin(), body.end());
            if (header[1] & 1) {
                return payload;
            }
        }
    }

    void stopSending() { ::shutdown(fd_, SHUT_WR); }

    // True when the server closes the connection (reading whatever it still sends).
    bool closedByServer() {
        uint8_t buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (n < 0) {
                return false; // time-out: still open
            }
        }
    }

private:
    bool readExactly(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, p + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

void putU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A TDS 7.1 LOGIN7 for user and password, built by hand as a client would.
std::vector<uint8_t> login71(const std::string& user, const std::string& password) {
    std::vector<uint8_t> u = tds::utf8ToUtf16le(user);
    std::vector<uint8_t> p = tds::utf8ToUtf16le(password);
    for (auto& b : p) {
        b = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    std::vector<uint8_t> m(86, 0);
    uint32_t length = static_cast<uint32_t>(86 + u.size() + p.size());
    std::memcpy(&m[0], &length, 4);
    const uint8_t version[4] = {0x01, 0x00, 0x00, 0x71};
    std::memcpy(&m[4], version, 4);
    uint32_t packet = 4096;
    std::memcpy(&m[8], &packet, 4);
    for (size_t field = 36; field < 72; field += 4) {
        putU16(m, field, 86);
    }
    putU16(m, 40, 86);
    putU16(m, 42, static_cast<uint16_t>(u.size() / 2));
    putU16(m, 44, static_cast<uint16_t>(86 + u.size()));
    putU16(m, 46, static_cast<uint16_t>(p.size() / 2));
    m.insert(m.end(), u.begin(), u.end());
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

bool replyHasToken(const std::vector<uint8_t>& reply, uint8_t token) {
    return std::find(reply.begin(), reply.end(), token) != reply.end();
}

class PacketTest : public EmulatorTest {};

TEST_F(PacketTest, ABatchLongerThanThePacketArrivesWhole) {
    LoginOptions options = server->login();
    options.packetSize = 512;
    TdsClient client(options);
    // ä, €, and a character outside the BMP (a surrogate pair in UTF-16).
    std::string text = "SELECT name FROM sysdatabases /* \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 ";
    while (text.size() < 30000) {
        text += "padding to cross many packets ";
    }
    text += "*/";
    client.run(text);
    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, text);
}

TEST_F(PacketTest, AReplyLongerThanThePacketIsSplitAtTheNegotiatedSize) {
    LoginOptions options = server->login();
    options.packetSize = 512;
    TdsClient client(options);
    std::string longText(6000, 'x');
    longText += "\xC3\xA9nd";
    server->emulator().failStatement(StatementFault{"long reply", 1, {{50001, 16, 3, longText}}});
    BatchResult r = client.run("SELECT 'long reply'");
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].number, 50001);
    EXPECT_EQ(r.messages[0].state, 3);
    EXPECT_EQ(r.messages[0].text, longText);
    EXPECT_FALSE(r.connectionDead);
}

TEST(Utf16Test, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::vector<uint8_t> utf16;
        std::string utf8;
    } cases[] = {
        {{'A', 0}, "A"},
        {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"}, // a surrogate pair
        {{0x00, 0xD8, 'A', 0},
         "\xEF\xBF\xBD"
         "A"},                            // high surrogate, then no low one
        {{0x00, 0xDC}, "\xEF\xBF\xBD"},   // a lone low surrogate
        {{0x00, 0xD8}, "\xEF\xBF\xBD"},   // a high surrogate at the end
        {{'A', 0, 'B'}, "A\xEF\xBF\xBD"}, // an odd byte count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tds::utf16leToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
    }
    EXPECT_EQ(tds::utf8ToUtf16le("\xFF"
                                 "A"),
              (std::vector<uint8_t>{0xFD, 0xFF, 'A', 0}));
}

TEST_F(PacketTest, InvalidUtf16InABatchReachesTheEngineAsReplacementCharacters) {
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.sendMessage(tds::kLogin7, login71(kTestLogin, kTestPassword)));
    std::vector<uint8_t> reply = raw.readMessage();
    ASSERT_TRUE(replyHasToken(reply, 0xAD)) << "no LOGINACK";
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, {'S', 0, 0x00, 0xD8, 'X', 0, 0x00, 0xDC}));
    EXPECT_FALSE(raw.readMessage().empty());
    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "S\xEF\xBF\xBDX\xEF\xBF\xBD");
}

struct HostileCase {
    const char* name;
    bool logInFirst;
    std::vector<std::vector<uint8_t>> sends; // raw byte strings, in order
    bool halfClose = false;                  // then the client stops sending
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> packet(uint8_t type, uint8_t status, const std::vector<uint8_t>& body,
                            int lengthOverride = -1) {
    size_t length = lengthOverride >= 0 ? static_cast<size_t>(lengthOverride) : body.size() + 8;
    std::vector<uint8_t> p(8 + body.size());
    p[0] = type;
    p[1] = status;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    p[6] = 1;
    std::copy(body.begin(), body.end(), p.begin() + 8);
    return p;
}

std::vector<uint8_t> loginWithUserOffset(uint16_t offset) {
    std::vector<uint8_t> m = login71("x", "y");
    putU16(m, 40, offset);
    return packet(tds::kLogin7, 1, m);
}

std::vector<std::vector<uint8_t>> manyPackets(uint8_t type, size_t packets, size_t body) {
    return std::vector<std::vector<uint8_t>>(packets, packet(type, 0, std::vector<uint8_t>(body, 'A')));
}

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, EndsOnlyItsOwnConnection) {
    RunningEmulator server;
    auto bystander = server.connect(); // logged in before, must survive
    {
        RawConnection raw(server.port());
        if (GetParam().logInFirst) {
            ASSERT_TRUE(raw.sendMessage(tds::kLogin7, login71(kTestLogin, kTestPassword)));
            ASSERT_TRUE(replyHasToken(raw.readMessage(), 0xAD));
        }
        for (const auto& bytes : GetParam().sends) {
            if (!raw.send(bytes)) {
                break; // the server has already closed it
            }
        }
        if (GetParam().halfClose) {
            raw.stopSending();
        }
        EXPECT_TRUE(raw.closedByServer());
    }
    EXPECT_TRUE(server.emulator().statementLog().empty());
    bystander->run("SELECT 'still here'");
    EXPECT_TRUE(canLogIn(server.login()));
    EXPECT_EQ(server.emulator().statementLog().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileTest,
    ::testing::Values(
        HostileCase{"LengthShorterThanHeader", false, {packet(tds::kPrelogin, 1, {}, 4)}},
        HostileCase{"PreloginWithoutTerminator", false, {packet(tds::kPrelogin, 1, {0, 0, 6, 0, 6})}},
        HostileCase{
            "PreloginOptionOutOfBounds", false, {packet(tds::kPrelogin, 1, {1, 0xFF, 0x00, 0, 1, 0xFF})}},
        HostileCase{"PreloginTooLarge", false, manyPackets(tds::kPrelogin, 4, 4000)},
        HostileCase{"BatchBeforeLogin", false, {packet(tds::kSqlBatch, 1, {'S', 0})}},
        HostileCase{"LoginTooShort", false, {packet(tds::kLogin7, 1, std::vector<uint8_t>(40, 0))}},
        HostileCase{"LoginFieldOutOfBounds", false, {loginWithUserOffset(60000)}},
        HostileCase{"LoginTooLarge", false, manyPackets(tds::kLogin7, 40, 4000)},
        HostileCase{"HalfAHeaderThenClose", false, {{0x12, 0x01, 0x00}}, true},
        HostileCase{"TypeChangesInsideAMessage",
                    true,
                    {packet(tds::kSqlBatch, 0, {'S', 0}), packet(tds::kRpc, 1, {'S', 0})}},
        HostileCase{"UnknownMessageType", true, {packet(0x42, 1, {1, 2, 3})}},
        HostileCase{"BatchLargerThanTheCap", true, manyPackets(tds::kSqlBatch, 2200, 4000)}),
    [](const auto& info) { return info.param.name; });

TEST_F(PacketTest, RemoteProcedureCallsGetAClearErrorAndTheConnectionGoesOn) {
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.sendMessage(tds::kLogin7, login71(kTestLogin, kTestPassword)));
    ASSERT_TRUE(replyHasToken(raw.readMessage(), 0xAD));
    ASSERT_TRUE(raw.sendMessage(tds::kRpc, {4, 0, 's', 0, 'p', 0, '_', 0, 'x', 0, 0, 0}));
    std::vector<uint8_t> reply = raw.readMessage();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0xAA);                // ERROR
    EXPECT_EQ(reply[reply.size() - 9], 0xFD); // ends with DONE (4-byte count at 7.1)
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, tds::utf8ToUtf16le("SELECT 1")));
    EXPECT_FALSE(raw.readMessage().empty());
    EXPECT_EQ(server->emulator().statementLog().size(), 1u);
}

TEST_F(PacketTest, AnAbandonedMessageIsIgnored) {
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.sendMessage(tds::kLogin7, login71(kTestLogin, kTestPassword)));
    ASSERT_TRUE(replyHasToken(raw.readMessage(), 0xAD));
    std::vector<uint8_t> text = tds::utf8ToUtf16le("DROP DATABASE [x]");
    ASSERT_TRUE(raw.send(packet(tds::kSqlBatch, tds::kStatusEom | tds::kStatusIgnore, text)));
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, tds::utf8ToUtf16le("SELECT 2")));
    EXPECT_FALSE(raw.readMessage().empty());
    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "SELECT 2");
}

} // namespace

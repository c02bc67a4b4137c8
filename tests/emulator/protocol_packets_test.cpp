// Packets and messages: batches and replies longer than a packet, text
// conversion (UTF-16 and the code page), and hostile byte streams that must
// end only their own connection.
#include "emulator/CodePage.h"
#include "emulator/Utf16.h"
#include "emulator/wire/DataTypes.h"
#include "emulator/wire/Packet.h"
#include "emulator/wire/Prelogin.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/RawTdsConnection.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

std::vector<uint8_t> loginWithUserOffset(uint16_t offset) {
    std::vector<uint8_t> m = login71Message("x", "y");
    m[40] = static_cast<uint8_t>(offset);
    m[41] = static_cast<uint8_t>(offset >> 8);
    return rawPacket(tds::kLogin7, 1, m);
}

std::vector<std::vector<uint8_t>> manyPackets(uint8_t type, size_t packets, size_t body) {
    return std::vector<std::vector<uint8_t>>(packets, rawPacket(type, 0, std::vector<uint8_t>(body, 'A')));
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
    // A dozen long messages: the reply leaves in full packets before the batch ends.
    StatementFault fault{"long reply", 1, {}};
    for (int i = 0; i < 12; ++i) {
        fault.messages.push_back(FaultMessage{50001 + i, 16, static_cast<uint8_t>(i + 1),
                                              std::string(6000, 'a' + i) + "\xC3\xA9nd"});
    }
    server->emulator().failStatement(fault);
    BatchResult r = client.run("SELECT 'long reply'");
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.messages.size(), fault.messages.size());
    for (size_t i = 0; i < fault.messages.size(); ++i) {
        EXPECT_EQ(r.messages[i].number, fault.messages[i].number);
        EXPECT_EQ(r.messages[i].state, fault.messages[i].state);
        EXPECT_EQ(r.messages[i].text, fault.messages[i].text);
    }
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
        EXPECT_EQ(sqlemu::utf16leToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
    }
    EXPECT_EQ(sqlemu::utf8ToUtf16le("\xFF"
                                    "A"),
              (std::vector<uint8_t>{0xFD, 0xFF, 'A', 0}));
}

// Text outside Unicode is code page 1252, converted as Windows converts it.
TEST(CodePageTest, CharactersTheCodePageLacksBecomeTheirBestFitOrAQuestionMark) {
    const std::pair<std::string, std::string> cases[] = {
        {"Vânzări", "V\xE2nzari"},
        {"D:\\Baze de date\\Ţări Şi ş ţ Ă", "D:\\Baze de date\\Tari Si s t A"},
        {"€ „…” Š œ Ÿ", "\x80 \x84\x85\x94 \x8A \x9C \x9F"}, // held at 0x80 to 0x9F
        {"ș ț Ș", "? ? ?"},                                  // the comma below has no best fit
        {"ＡＢ ∞ Ω", "AB 8 O"},
        {"日本 😀", "?? ??"}, // a character beyond U+FFFF is two code units
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(toCodePage(text), bytes) << text;

    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(toCodePage(fromCodePage(byte)), byte) << b;
    }
    EXPECT_EQ(fromCodePage("\x80\x81\xE2"), "\u20AC\u0081\u00E2");
    EXPECT_EQ(throughCodePage("Vânzări"), "Vânzari");
}

TEST_F(PacketTest, InvalidUtf16InABatchReachesTheEngineAsReplacementCharacters) {
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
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

// The tokens of a reply as (token, detail): the ENVCHANGE type, the message
// number, or the DONE status. TDS 7.1 layout.
std::vector<std::pair<int, int>> tokensOf(const std::vector<uint8_t>& reply) {
    std::vector<std::pair<int, int>> tokens;
    size_t i = 0;
    while (i < reply.size()) {
        uint8_t token = reply[i];
        if (token == 0xFD) {
            tokens.emplace_back(token, reply[i + 1] | (reply[i + 2] << 8));
            i += 9;
            continue;
        }
        size_t length = reply[i + 1] | (reply[i + 2] << 8);
        int detail = 0;
        if (token == 0xE3) {
            detail = reply[i + 3];
        } else if (token == 0xAA || token == 0xAB) {
            detail = reply[i + 3] | (reply[i + 4] << 8) | (reply[i + 5] << 16);
        }
        tokens.emplace_back(token, detail);
        i += 3 + length;
    }
    return tokens;
}

TEST_F(PacketTest, TheLoginReplyHasTheTokensOfARealServerInOrder) {
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(raw.sendMessage(tds::kLogin7, login71Message(kTestLogin, kTestPassword)));
    std::vector<std::pair<int, int>> expected = {{0xE3, 1},    {0xAB, 5701}, {0xE3, 7}, {0xE3, 2},
                                                 {0xAB, 5703}, {0xAD, 0},    {0xE3, 4}, {0xFD, 0}};
    EXPECT_EQ(tokensOf(raw.readMessage()), expected);

    RawTdsConnection refused(server->port());
    ASSERT_TRUE(refused.sendMessage(tds::kLogin7, login71Message(kTestLogin, "wrong")));
    expected = {{0xAA, 18456}, {0xFD, 0x02}};
    EXPECT_EQ(tokensOf(refused.readMessage()), expected);
    EXPECT_TRUE(refused.closedByServer());
}

TEST_F(PacketTest, ATds70LoginLearnsTheCharacterSetAndSortOrderInsteadOfTheCollation) {
    RawTdsConnection raw(server->port());
    std::vector<uint8_t> reply = raw.login(kTestLogin, kTestPassword, 0x70000000);
    std::vector<std::pair<int, int>> expected = {{0xE3, 1}, {0xAB, 5701}, {0xE3, 3}, {0xE3, 5}, {0xE3, 6},
                                                 {0xE3, 2}, {0xAB, 5703}, {0xAD, 0}, {0xE3, 4}, {0xFD, 0}};
    ASSERT_EQ(tokensOf(reply), expected);
    auto tokens = splitTokens(reply, false);
    EXPECT_EQ(tokens[2].envNewText(), "iso_1");
    EXPECT_EQ(tokens[3].envNewText(), "1033");
    EXPECT_EQ(tokens[4].envNewText(), "196609");
    EXPECT_EQ(tokens[7].body[1], 0x07); // LOGINACK: TDS 7.0 as the server writes it
    EXPECT_EQ(tokens[7].body[2], 0x00);
}

// The options of a PRELOGIN payload, in order.
std::vector<int> preloginOptions(const std::vector<uint8_t>& p) {
    std::vector<int> options;
    for (size_t i = 0; i < p.size() && p[i] != 0xFF; i += 5) {
        options.push_back(p[i]);
    }
    return options;
}

// Only 2005 and later answer MARS; clients tell a 2000 server by its absence.
TEST(PreloginTest, AnswersMarsOnlyWhenAskedFrom2005On) {
    for (ServerVersion version : {ServerVersion::V2000, ServerVersion::V2005}) {
        RunningEmulator server(version);
        for (bool mars : {false, true}) {
            RawTdsConnection raw(server.port());
            std::vector<uint8_t> request = {0, 0, 11, 0, 6, 1, 0, 17, 0, 1};
            if (mars) {
                request.insert(request.end(), {4, 0, 23, 0, 1});
                for (size_t at : {2u, 7u}) {
                    request[at] += 5;
                }
            }
            request.push_back(0xFF);
            request.insert(request.end(), {9, 0, 0, 0, 0, 0, tds::kEncryptNotSup});
            if (mars) {
                request.push_back(0);
            }
            ASSERT_TRUE(raw.sendMessage(tds::kPrelogin, request));
            std::vector<uint8_t> reply = raw.readMessage();
            std::vector<int> expected = {0, 1, 2, 3};
            if (mars && version != ServerVersion::V2000) {
                expected.push_back(4);
            }
            EXPECT_EQ(preloginOptions(reply), expected)
                << (version == ServerVersion::V2000 ? "2000" : "2005");
            size_t encryptionAt = (reply[5 + 1] << 8) | reply[5 + 2];
            EXPECT_EQ(reply.at(encryptionAt), tds::kEncryptNotSup); // as offered, so the login is plain
            ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
        }
    }
}

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, EndsOnlyItsOwnConnection) {
    RunningEmulator server;
    auto bystander = server.connect(); // logged in before, must survive
    {
        RawTdsConnection raw(server.port());
        if (GetParam().logInFirst) {
            ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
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
        HostileCase{"LengthShorterThanHeader", false, {rawPacket(tds::kPrelogin, 1, {}, 4)}},
        HostileCase{"PreloginWithoutTerminator", false, {rawPacket(tds::kPrelogin, 1, {0, 0, 6, 0, 6})}},
        HostileCase{
            "PreloginOptionOutOfBounds", false, {rawPacket(tds::kPrelogin, 1, {1, 0xFF, 0x00, 0, 1, 0xFF})}},
        HostileCase{"PreloginTooLarge", false, manyPackets(tds::kPrelogin, 4, 4000)},
        HostileCase{"BatchBeforeLogin", false, {rawPacket(tds::kSqlBatch, 1, {'S', 0})}},
        HostileCase{"LoginTooShort", false, {rawPacket(tds::kLogin7, 1, std::vector<uint8_t>(40, 0))}},
        HostileCase{"LoginFieldOutOfBounds", false, {loginWithUserOffset(60000)}},
        HostileCase{"LoginTooLarge", false, manyPackets(tds::kLogin7, 40, 4000)},
        HostileCase{"HalfAHeaderThenClose", false, {{0x12, 0x01, 0x00}}, true},
        HostileCase{"TypeChangesInsideAMessage",
                    true,
                    {rawPacket(tds::kSqlBatch, 0, {'S', 0}), rawPacket(tds::kRpc, 1, {'S', 0})}},
        HostileCase{"UnknownMessageType", true, {rawPacket(0x42, 1, {1, 2, 3})}},
        HostileCase{"RpcCutShort", true, {rawPacket(tds::kRpc, 1, {9, 0, 'x', 0})}},
        HostileCase{"RpcValueOfALengthItsTypeCannotHave",
                    true,
                    {rawPacket(tds::kRpc, 1,
                               {1, 0, 'x', 0, 0, 0, 0, 0, tds::kIntN, 4, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9})}},
        HostileCase{"BatchLargerThanTheCap", true, manyPackets(tds::kSqlBatch, 2200, 4000)}),
    [](const auto& info) { return info.param.name; });

TEST(HostileWhileRunningTest, GarbageDuringAStatementEndsItAndOnlyItsConnection) {
    RunningEmulator server(ServerVersion::V2005, [](EmulatorConfig& c) {
        c.databases.push_back(DatabaseSpec{"Sales", 1});
    });
    server.emulator().setProgressDelay(std::chrono::minutes(10));
    std::string backup = "BACKUP DATABASE [Sales] TO DISK = N'" + (server.workDir() / "s.bak").string() +
                         "' WITH INIT, STATS = 10";
    {
        RawTdsConnection raw(server.port());
        ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
        ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, sqlemu::utf8ToUtf16le(backup)));
        ASSERT_EQ(raw.readPacket().type, tds::kReply); // the first progress message: it runs
        raw.send(rawPacket(tds::kSqlBatch, 1, {}, 4));
        EXPECT_TRUE(raw.closedByServer());
    }
    // The engine let go of the database: the same backup runs for another client.
    server.emulator().setProgressDelay(std::chrono::milliseconds(0));
    BatchResult r = server.connect()->run(backup);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.hasMessage(3014));
}

TEST_F(PacketTest, AnUnknownProcedureGets2812AndTheConnectionGoesOn) {
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
    ASSERT_TRUE(raw.sendMessage(tds::kRpc, {4, 0, 's', 0, 'p', 0, '_', 0, 'x', 0, 0, 0}));
    std::vector<uint8_t> reply = raw.readMessage();
    ASSERT_FALSE(reply.empty());
    auto tokens = splitTokens(reply, false);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].messageNumber(), 2812);
    EXPECT_EQ(tokens[0].messageText(), "Could not find stored procedure 'sp_x'.");
    EXPECT_EQ(tokens[1].type, 0xFE); // DONEPROC
    EXPECT_EQ(tokens[1].doneStatus(), kDoneError);
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, sqlemu::utf8ToUtf16le("SELECT 1")));
    EXPECT_FALSE(raw.readMessage().empty());
    EXPECT_EQ(server->emulator().statementLog().size(), 2u);
}

TEST_F(PacketTest, AnAbandonedMessageIsIgnored) {
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
    std::vector<uint8_t> text = sqlemu::utf8ToUtf16le("DROP DATABASE [x]");
    ASSERT_TRUE(raw.send(rawPacket(tds::kSqlBatch, tds::kStatusEom | tds::kStatusIgnore, text)));
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, sqlemu::utf8ToUtf16le("SELECT 2")));
    EXPECT_FALSE(raw.readMessage().empty());
    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "SELECT 2");
}

} // namespace

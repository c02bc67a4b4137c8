// Encryption as the emulated servers negotiate it in PRELOGIN, the refusal of a login in the clear by a
// server that forces encryption, and the server's certificate.
#include "emulator/wire/Packet.h"
#include "emulator/wire/Prelogin.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/RawTdsConnection.h"
#include "tests/support/SharedTestCertificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A PRELOGIN of VERSION and ENCRYPTION alone, offering the given value.
std::vector<uint8_t> preloginOffering(uint8_t encryption) {
    return {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF, 9, 0, 0, 0, 0, 0, encryption};
}

// The ENCRYPTION value of a PRELOGIN reply.
uint8_t encryptionOf(const std::vector<uint8_t>& reply) {
    for (size_t i = 0; i + 5 <= reply.size() && reply[i] != 0xFF; i += 5) {
        if (reply[i] == 1) {
            return reply.at(static_cast<size_t>((reply[i + 1] << 8) | reply[i + 2]));
        }
    }
    ADD_FAILURE() << "no ENCRYPTION in the reply";
    return 0xFF;
}

struct NegotiationCase {
    const char* name;
    ServerVersion version;
    bool certificate; // one given to the server
    bool forced;
    // The answers to OFF, ON, NOT_SUP and REQ.
    std::vector<uint8_t> answers;
};

const NegotiationCase kNegotiationCases[] = {
    {"V2000",
     ServerVersion::V2000,
     false,
     false,
     {tds::kEncryptNotSup, tds::kEncryptNotSup, tds::kEncryptNotSup, tds::kEncryptNotSup}},
    {"V2000WithCertificate",
     ServerVersion::V2000,
     true,
     false,
     {tds::kEncryptOff, tds::kEncryptOn, tds::kEncryptNotSup, tds::kEncryptOn}},
    {"V2005",
     ServerVersion::V2005,
     false,
     false,
     {tds::kEncryptOff, tds::kEncryptOn, tds::kEncryptNotSup, tds::kEncryptOn}},
    {"V2005Forcing",
     ServerVersion::V2005,
     false,
     true,
     {tds::kEncryptReq, tds::kEncryptReq, tds::kEncryptReq, tds::kEncryptReq}},
    {"V2012Forcing",
     ServerVersion::V2012,
     false,
     true,
     {tds::kEncryptReq, tds::kEncryptReq, tds::kEncryptReq, tds::kEncryptReq}},
};

void PrintTo(const NegotiationCase& c, std::ostream* os) {
    *os << c.name;
}

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, AnswersEachOfferAsMsTdsHasIt) {
    const NegotiationCase& c = GetParam();
    TempDir own;
    RunningEmulator server(c.version, [&](EmulatorConfig& config) {
        config.forceEncryption = c.forced;
        if (c.certificate) {
            config.certificateFile = config.keyFile = TestCertificateFileIn(own.path());
        }
    });
    const uint8_t offers[] = {tds::kEncryptOff, tds::kEncryptOn, tds::kEncryptNotSup, tds::kEncryptReq};
    for (size_t i = 0; i < 4; ++i) {
        RawTdsConnection raw(server.port());
        ASSERT_TRUE(raw.sendMessage(tds::kPrelogin, preloginOffering(offers[i])));
        EXPECT_EQ(encryptionOf(raw.readMessage()), c.answers[i]) << "offer " << int(offers[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, NegotiationTest, ::testing::ValuesIn(kNegotiationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that does not take up the handshake it agreed on gets nothing more.
TEST(NegotiationTest, ALoginInTheClearAfterAgreeingOnTlsEndsTheConnection) {
    RunningEmulator server(ServerVersion::V2005);
    RawTdsConnection raw(server.port());
    ASSERT_TRUE(raw.sendMessage(tds::kPrelogin, preloginOffering(tds::kEncryptOff)));
    ASSERT_EQ(encryptionOf(raw.readMessage()), tds::kEncryptOff);
    raw.sendMessage(tds::kLogin7, login71Message(kTestLogin, kTestPassword));
    EXPECT_TRUE(raw.closedByServer());
}

// A forcing server takes no login in the clear: after a NOT_SUP offer, or from a TDS 7.0 client that
// sends no PRELOGIN. SQL Server's error 17835, then the connection closes; no batch ever runs.
TEST(ForcedEncryptionTest, ALoginInTheClearIsRefusedWithSqlServersError) {
    RunningEmulator server(ServerVersion::V2005, [](EmulatorConfig& c) { c.forceEncryption = true; });
    for (bool prelogin : {true, false}) {
        RawTdsConnection raw(server.port());
        std::vector<uint8_t> reply;
        if (prelogin) {
            ASSERT_TRUE(raw.sendMessage(tds::kPrelogin, preloginOffering(tds::kEncryptNotSup)));
            ASSERT_EQ(encryptionOf(raw.readMessage()), tds::kEncryptReq);
            reply = raw.login(kTestLogin, kTestPassword, 0x72090002);
        } else {
            reply = raw.login(kTestLogin, kTestPassword, 0x70000000);
        }
        auto tokens = splitTokens(reply, prelogin);
        ASSERT_EQ(tokens.size(), 2u) << prelogin;
        EXPECT_EQ(tokens[0].type, 0xAA);
        EXPECT_EQ(tokens[0].messageNumber(), 17835);
        EXPECT_EQ(tokens[0].body.at(5), 20); // severity
        EXPECT_EQ(tokens[0].messageText(),
                  "Encryption is required to connect to this server but the client library does not support "
                  "encryption; the connection has been closed. Please upgrade your client library.");
        EXPECT_EQ(tokens[1].doneStatus() & 0x02, 0x02);
        EXPECT_TRUE(raw.closedByServer());
    }
    EXPECT_TRUE(server.emulator().statementLog().empty());
}

EmulatorConfig plainConfig(const TempDir& state, ServerVersion version) {
    EmulatorConfig config;
    config.stateDir = state.path();
    config.version = version;
    config.logins.push_back(LoginSpec{kTestLogin, kTestPassword, Role::Sysadmin});
    return config;
}

// Without a certificate of its own a 2005 or 2012 server makes one, the same for every server of the
// process; a 2000 offers none.
TEST(CertificateTest, ASelfSignedOneIsMadeOncePerProcess) {
    TempDir a, b, c;
    Emulator first(plainConfig(a, ServerVersion::V2005));
    Emulator second(plainConfig(b, ServerVersion::V2012));
    Emulator old(plainConfig(c, ServerVersion::V2000));
    for (Emulator* e : {&first, &second, &old}) {
        e->start();
    }
    const std::string pem = first.certificatePem();
    EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(second.certificatePem(), pem);
    EXPECT_EQ(old.certificatePem(), "");
    EXPECT_EQ(pem, tls::Credentials::selfSigned()->certificatePem());
}

TEST(CertificateTest, AGivenOneIsShownAndItsKeyNeverLeftReadableByOthers) {
    TempDir own;
    const std::filesystem::path file = TestCertificateFileIn(own.path());
    RunningEmulator server(ServerVersion::V2000,
                           [&](EmulatorConfig& c) { c.certificateFile = c.keyFile = file; });
    EXPECT_EQ(server.emulator().certificatePem(), tls::Credentials::load(file, file)->certificatePem());
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What cannot encrypt as asked stops the start, saying why.
TEST(CertificateTest, ACertificateOrKeyItCannotUseStopsTheStart) {
    TempDir state;
    const std::filesystem::path garbage = state.path() / "garbage.pem";
    std::ofstream(garbage) << "not a key\n";
    const std::filesystem::path certificate = TestCertificateFileIn(state.path());
    struct Case {
        ServerVersion version;
        std::filesystem::path certificate;
        std::filesystem::path key;
        bool forced;
        std::string complaint;
    } cases[] = {
        {ServerVersion::V2005, state.path() / "missing.pem", state.path() / "missing.pem", false,
         "cannot read the certificate " + (state.path() / "missing.pem").string()},
        {ServerVersion::V2005, certificate, garbage, false,
         "no private key without a passphrase in " + garbage.string()},
        {ServerVersion::V2005, certificate, "", false, "a certificate needs its private key"},
        {ServerVersion::V2000, "", "", true, "SQL Server 2000 forces encryption only with a certificate"},
    };
    for (const Case& c : cases) {
        EmulatorConfig config = plainConfig(state, c.version);
        config.certificateFile = c.certificate;
        config.keyFile = c.key;
        config.forceEncryption = c.forced;
        Emulator emulator(config);
        try {
            emulator.start();
            ADD_FAILURE() << "started with " << c.certificate << " and " << c.key;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.complaint));
        }
    }
}

} // namespace

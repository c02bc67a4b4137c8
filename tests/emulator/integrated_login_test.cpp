// Integrated logins against a real MIT KDC on loopback: FreeTDS's tsql signs in with the process's
// Kerberos ticket and no user name; hand-built logins carry raw Kerberos and SPNEGO tokens, broken
// and replayed ones.
#include "emulator/wire/Packet.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/GssInitiator.h"
#include "tests/emulator/support/RawTdsConnection.h"
#include "tests/support/TestKdc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kTsql = "/usr/bin/tsql";
constexpr const char* kWindowsLogin = "VELKORA\\ana";
constexpr uint32_t kTds71 = 0x71000001;
constexpr uint32_t kTds72 = 0x72090002;

class IntegratedLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestKdc::shared().addUser("ana");
        TestKdc::shared().addUser("oaspete"); // a principal the server has no login for
    }

    void SetUp() override {
        start(ServerVersion::V2005, true);
        kdc.kinit("ana");
    }

    void start(ServerVersion version, bool withKeytab) {
        server = std::make_unique<RunningEmulator>(version, [&](EmulatorConfig& c) {
            if (withKeytab) {
                c.keytab = kdc.keytab();
            }
            c.windowsLogins = {{kWindowsLogin, Role::Sysadmin}};
        });
        kdc.addService("127.0.0.1", server->port());
    }

    std::string servicePrincipal() const { return "MSSQLSvc/127.0.0.1:" + std::to_string(server->port()); }

    // tsql with no user name: FreeTDS signs in with the Kerberos ticket.
    std::string runTsql(const std::string& input) const {
        std::filesystem::path in = server->workDir() / "tsql.in";
        std::filesystem::path out = server->workDir() / "tsql.out";
        std::ofstream(in) << input;
        std::string command = std::string(kTsql) + " -H 127.0.0.1 -p " + std::to_string(server->port()) +
                              " < " + in.string() + " > " + out.string() + " 2>&1";
        std::system(command.c_str());
        std::ifstream result(out);
        std::stringstream text;
        text << result.rdbuf();
        return text.str();
    }

    // Sends a LOGIN7 carrying token and reads the reply, going through further legs as the
    // initiator needs them; the reply that ends the login.
    std::vector<RawToken> logIn(RawTdsConnection& c, GssInitiator& initiator,
                                const std::vector<uint8_t>& token, uint32_t tdsVersion) {
        EXPECT_TRUE(c.sendMessage(tds::kLogin7, integratedLoginMessage(token, tdsVersion)));
        for (;;) {
            std::vector<RawToken> reply = splitTokens(c.readMessage(), tdsVersion >= kTds72);
            if (reply.size() != 1 || reply[0].type != 0xED) {
                return reply;
            }
            c.sendMessage(tds::kSspi, initiator.step(reply[0].body));
        }
    }

    TestKdc& kdc = TestKdc::shared();
    std::unique_ptr<RunningEmulator> server;
};

// DER: a tag, its length and its contents.
std::vector<uint8_t> der(uint8_t tag, const std::vector<uint8_t>& contents) {
    std::vector<uint8_t> out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bool hasToken(const std::vector<RawToken>& reply, uint8_t type) {
    for (const auto& t : reply) {
        if (t.type == type) {
            return true;
        }
    }
    return false;
}

class IntegratedLoginVersionTest : public IntegratedLoginTest,
                                   public ::testing::WithParamInterface<ServerVersion> {};

TEST_P(IntegratedLoginVersionTest, TsqlWithATicketSignsInAsTheWindowsLogin) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    start(GetParam(), true);
    std::string output = runTsql("SELECT SUSER_SNAME(), SYSTEM_USER\ngo\nexit\n");
    EXPECT_THAT(output, HasSubstr(std::string(kWindowsLogin) + "\t" + kWindowsLogin + "\n"));
    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 1u) << output;
    EXPECT_EQ(log[0].login, kWindowsLogin);
    EXPECT_EQ(log[0].text, "SELECT SUSER_SNAME(), SYSTEM_USER\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, IntegratedLoginVersionTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

// Without a ticket FreeTDS has no token to send, and an expired ticket it will not use: neither
// login reaches the server. A principal without a login, or a server without a keytab, refuse
// it as SQL Server does.
TEST_F(IntegratedLoginTest, TsqlWithoutTheRightTicketIsRefused) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string refusal;
    };
    const std::string notSent = "Adaptive Server connection failed";
    const Case cases[] = {
        {"no ticket", [&] { kdc.kdestroy(); }, notSent},
        {"expired ticket",
         [&] {
             // Kerberos counts whole seconds: two of them are sure to see it expired.
             kdc.kinit("ana", "1s");
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         },
         notSent},
        {"no login", [&] { kdc.kinit("oaspete"); }, "Login failed for user 'VELKORA\\oaspete'."},
        {"no keytab",
         [&] {
             start(ServerVersion::V2005, false);
             kdc.kinit("ana");
         },
         "Login failed for user ''. The user is not associated with a trusted SQL Server connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        server->emulator().clearStatementLog();
        std::string output = runTsql("SELECT SUSER_SNAME()\ngo\nexit\n");
        EXPECT_THAT(output, HasSubstr(c.refusal));
        EXPECT_THAT(output, Not(HasSubstr(kWindowsLogin)));
        EXPECT_TRUE(server->emulator().statementLog().empty());
    }
}

// Both token forms, in the 7.1 and 7.2 layouts of the login; the server's last token proves it to
// the client (mutual authentication) before the LOGINACK.
TEST_F(IntegratedLoginTest, RawKerberosAndSpnegoTokensBothSignIn) {
    for (auto mechanism : {GssInitiator::Mechanism::Kerberos, GssInitiator::Mechanism::Spnego}) {
        for (uint32_t tdsVersion : {kTds71, kTds72}) {
            SCOPED_TRACE((mechanism == GssInitiator::Mechanism::Spnego ? "SPNEGO " : "Kerberos ") +
                         std::to_string(tdsVersion >> 24));
            GssInitiator initiator(servicePrincipal(), mechanism);
            RawTdsConnection c(server->port());
            std::vector<RawToken> reply = logIn(c, initiator, initiator.step(), tdsVersion);
            ASSERT_TRUE(hasToken(reply, 0xAD));
            ASSERT_EQ(reply.front().type, 0xED);
            EXPECT_TRUE(initiator.step(reply.front().body).empty());
            EXPECT_TRUE(initiator.established());

            server->emulator().clearStatementLog();
            ASSERT_TRUE(c.sendMessage(tds::kSqlBatch, sqlBatchMessage("SET NOCOUNT ON", tdsVersion)));
            ASSERT_FALSE(c.readMessage().empty());
            auto log = server->emulator().statementLog();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].login, kWindowsLogin);
        }
    }
}

// An SPNEGO client that offers Kerberos without an optimistic token: the server answers with an
// SSPI token, and the Kerberos token follows in an SSPI message.
TEST_F(IntegratedLoginTest, AFurtherLegTravelsInAnSspiMessage) {
    const std::vector<uint8_t> kerberosOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                              0xf7, 0x12, 0x01, 0x02, 0x02};
    const std::vector<uint8_t> spnegoOid = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
    std::vector<uint8_t> init = spnegoOid;
    const std::vector<uint8_t> negTokenInit = der(0xa0, der(0x30, der(0xa0, der(0x30, kerberosOid))));
    init.insert(init.end(), negTokenInit.begin(), negTokenInit.end());

    RawTdsConnection c(server->port());
    ASSERT_TRUE(c.sendMessage(tds::kLogin7, integratedLoginMessage(der(0x60, init), kTds72)));
    std::vector<RawToken> leg = splitTokens(c.readMessage(), true);
    ASSERT_EQ(leg.size(), 1u);
    ASSERT_EQ(leg[0].type, 0xED);

    GssInitiator kerberos(servicePrincipal(), GssInitiator::Mechanism::Kerberos);
    ASSERT_TRUE(c.sendMessage(tds::kSspi, der(0xa1, der(0x30, der(0xa2, der(0x04, kerberos.step()))))));
    std::vector<RawToken> reply = splitTokens(c.readMessage(), true);
    EXPECT_EQ(reply.front().type, 0xED);
    EXPECT_TRUE(hasToken(reply, 0xAD));
}

// SQL Server's SSPI failure: 18452 to the client, 17806 in the server's log, here its standard error.
TEST_F(IntegratedLoginTest, ABrokenOrReplayedTokenIsRefusedAndLogged) {
    GssInitiator initiator(servicePrincipal(), GssInitiator::Mechanism::Kerberos);
    const std::vector<uint8_t> token = initiator.step();
    std::vector<uint8_t> broken = token;
    broken[broken.size() / 2] ^= 0x5A;
    std::vector<uint8_t> cut(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(token.size() / 2));

    struct Case {
        const char* name;
        std::vector<uint8_t> token;
        bool accepted;
    };
    const Case cases[] = {{"broken", broken, false},
                          {"cut short", cut, false},
                          {"first use", token, true},
                          {"replayed", token, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTdsConnection connection(server->port());
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(connection.sendMessage(tds::kLogin7, integratedLoginMessage(c.token, kTds72)));
        std::vector<RawToken> reply = splitTokens(connection.readMessage(), true);
        const bool closed = !c.accepted && connection.closedByServer();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        if (c.accepted) {
            EXPECT_TRUE(hasToken(reply, 0xAD));
            EXPECT_EQ(logged, "");
            continue;
        }
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply[0].messageNumber(), 18452);
        EXPECT_EQ(
            reply[0].messageText(),
            "Login failed for user ''. The user is not associated with a trusted SQL Server connection.");
        EXPECT_EQ(reply[1].type, 0xFD);
        EXPECT_TRUE(closed);
        EXPECT_THAT(logged,
                    HasSubstr("Error: 17806, Severity: 20, State: 2. SSPI handshake failed with error "
                              "code 0x"));
        EXPECT_THAT(logged,
                    HasSubstr("while establishing a connection with integrated security; the connection "
                              "has been closed. Reason: gss_accept_sec_context: "));
        EXPECT_THAT(logged, HasSubstr("[CLIENT: 127.0.0.1]\n"));
    }
    EXPECT_TRUE(server->emulator().statementLog().empty());
}

} // namespace

// Logging in through FreeTDS db-lib: each TDS version, each way a login fails.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"

#include <sybdb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::ElementsAre;

namespace {

struct VersionCase {
    ServerVersion server;
    const char* client;
    int agreed; // dbtds()
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    PrintTo(c.server, os);
    *os << ", client TDS " << c.client;
}

class LoginVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(LoginVersionTest, AgreesOnTheLowerVersionAndSendsTheLoginMessages) {
    const auto& p = GetParam();
    RunningEmulator server(p.server);
    LoginOptions options = server.login();
    options.tdsVersion = p.client;
    TdsClient client(options);

    EXPECT_EQ(client.tdsVersion(), p.agreed);
    std::vector<int> numbers;
    for (const auto& m : client.loginMessages()) {
        numbers.push_back(m.number);
        EXPECT_EQ(m.severity, 0) << m.text;
        EXPECT_EQ(m.server, "VELKORA-EMU");
    }
    EXPECT_THAT(numbers, ElementsAre(5701, 5703));
    EXPECT_EQ(client.loginMessages()[0].text, "Changed database context to 'master'.");
    EXPECT_EQ(client.loginMessages()[1].text, "Changed language setting to us_english.");

    // The connection carries batches at that version (ALL_HEADERS from 7.2 on).
    client.run("SELECT 1 /* after login */");
    auto log = server.emulator().statementLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "SELECT 1 /* after login */");
    EXPECT_EQ(log[0].login, kTestLogin);
}

INSTANTIATE_TEST_SUITE_P(Versions, LoginVersionTest,
                         ::testing::Values(VersionCase{ServerVersion::V2005, "7.0", DBTDS_7_0},
                                           VersionCase{ServerVersion::V2000, "7.1", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2000, "7.2", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2000, "7.4", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2005, "7.1", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2005, "7.2", DBTDS_7_2},
                                           VersionCase{ServerVersion::V2005, "7.3", DBTDS_7_2},
                                           VersionCase{ServerVersion::V2005, "7.4", DBTDS_7_2},
                                           // 2012 and later answer every version from 7.1 to 7.4.
                                           VersionCase{ServerVersion::V2012, "7.0", DBTDS_7_0},
                                           VersionCase{ServerVersion::V2012, "7.1", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2012, "7.2", DBTDS_7_2},
                                           VersionCase{ServerVersion::V2012, "7.3", DBTDS_7_3},
                                           VersionCase{ServerVersion::V2012, "7.4", DBTDS_7_4},
                                           VersionCase{ServerVersion::V2016, "7.1", DBTDS_7_1},
                                           VersionCase{ServerVersion::V2016, "7.4", DBTDS_7_4},
                                           VersionCase{ServerVersion::V2022, "7.3", DBTDS_7_3},
                                           VersionCase{ServerVersion::V2022, "7.4", DBTDS_7_4}));

TEST(LoginTest, TdsVersionFromTheEnvironmentIsHonoured) {
    RunningEmulator server(ServerVersion::V2005);
    ::setenv("TDSVER", "7.1", 1);
    TdsClient client(server.login());
    ::unsetenv("TDSVER");
    EXPECT_EQ(client.tdsVersion(), DBTDS_7_1);
}

struct FailureCase {
    const char* name;
    std::string user;
    std::string password;
    bool refuse;
    int number;
    std::string text;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoginFailureTest, IsRefusedWithTheServersErrorAndNothingReachesTheEngine) {
    const auto& p = GetParam();
    RunningEmulator server;
    server.emulator().refuseLogins(p.refuse);
    LoginOptions options = server.login();
    options.user = p.user;
    options.password = p.password;
    try {
        TdsClient client(options);
        ADD_FAILURE() << "login succeeded";
    } catch (const LoginFailed& e) {
        ASSERT_FALSE(e.messages.empty()) << e.what();
        const auto& m = e.messages.back();
        EXPECT_EQ(m.number, p.number);
        EXPECT_EQ(m.severity, 14);
        EXPECT_EQ(m.state, 1);
        EXPECT_EQ(m.text, p.text);
    }
    EXPECT_TRUE(server.emulator().statementLog().empty());

    // The server goes on serving.
    server.emulator().refuseLogins(false);
    EXPECT_TRUE(canLogIn(server.login()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoginFailureTest,
    ::testing::Values(
        FailureCase{"WrongPassword", kTestLogin, "wrong", false, 18456, "Login failed for user 'velkora'."},
        FailureCase{"PasswordDiffersInCase", kTestLogin, "emul@tor-test-1", false, 18456,
                    "Login failed for user 'velkora'."},
        FailureCase{"UnknownLogin", "nobody", kTestPassword, false, 18456, "Login failed for user 'nobody'."},
        FailureCase{"Refused", kTestLogin, kTestPassword, true, 18456, "Login failed for user 'velkora'."},
        // A domain name in the user makes FreeTDS ask for an integrated (NTLM) login.
        FailureCase{
            "Integrated", "CORP\\admin", "secret", false, 18452,
            "Login failed for user ''. The user is not associated with a trusted SQL Server connection."}),
    [](const auto& info) { return info.param.name; });

TEST(LoginTest, LoginNamesIgnoreCaseAndPasswordsMayHoldAnyCharacter) {
    const std::string password = "p\xC3\xA4ss:w\xC3\xB6rd \xE2\x82\xAC\xF0\x9F\x94\x91"; // päss:wörd €🔑
    RunningEmulator server(ServerVersion::V2005, [&](EmulatorConfig& c) {
        c.logins.push_back(LoginSpec{"Operator", password, Role::Dbcreator});
    });
    LoginOptions options = server.login();
    options.user = "OPERATOR";
    options.password = password;
    EXPECT_TRUE(canLogIn(options));
    options.password = password.substr(0, password.size() - 4);
    EXPECT_FALSE(canLogIn(options));
}

TEST(LoginTest, AnInitialDatabaseMustExist) {
    RunningEmulator server;
    LoginOptions options = server.login();
    options.database = "master";
    EXPECT_TRUE(canLogIn(options));

    options.database = "NoSuchDatabase";
    try {
        TdsClient client(options);
        ADD_FAILURE() << "login succeeded";
    } catch (const LoginFailed& e) {
        std::vector<int> numbers;
        for (const auto& m : e.messages) {
            numbers.push_back(m.number);
        }
        EXPECT_THAT(numbers, ElementsAre(4060, 18456));
        EXPECT_EQ(e.messages[0].text,
                  "Cannot open database \"NoSuchDatabase\" requested by the login. The login failed.");
    }
}

TEST(LoginTest, AddedLoginsCanLogInAtOnce) {
    RunningEmulator server;
    LoginOptions options = server.login();
    options.user = "late";
    options.password = "Late-1";
    EXPECT_FALSE(canLogIn(options));
    server.emulator().addLogin(LoginSpec{"late", "Late-1", Role::Public});
    EXPECT_TRUE(canLogIn(options));
}

} // namespace

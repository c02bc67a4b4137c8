// The Windows sign-in connection string against a real MIT KDC on loopback:
// FreeTDS signs in with the process's Kerberos ticket at the connection's TDS
// version, asking for the service principal of the Data Source.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "emulator/Emulator.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestKdc.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kWindowsLogin = "VELKORA\\ana";

class WindowsSignInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestKdc::shared().addUser("ana");
        TestKdc::shared().addUser("oaspete"); // a principal the server has no login for
    }

    void SetUp() override {
        start(sqlemu::ServerVersion::V2005, true);
        kdc.kinit("ana");
        connection.SetConnectionTimeout(30);
    }

    void start(sqlemu::ServerVersion version, bool withKeytab) {
        emulator_.reset();
        std::filesystem::remove_all(state_);
        std::filesystem::create_directories(state_);
        sqlemu::EmulatorConfig config;
        config.stateDir = state_;
        config.version = version;
        config.logins.push_back({"velkora", "Parola-de-test-1"});
        config.windowsLogins.push_back({kWindowsLogin, sqlemu::Role::Sysadmin});
        if (withKeytab)
            config.keytab = kdc.keytab();
        emulator_ = std::make_unique<sqlemu::Emulator>(config);
        emulator_->start();
        kdc.addService("127.0.0.1", emulator_->port());
        connection.SetConnectionString(
            ops::WindowsSignInConnectionString("127.0.0.1," + std::to_string(emulator_->port())));
    }

    void TearDown() override {
        connection.Close();
        emulator_.reset();
        std::filesystem::remove_all(state_);
    }

    TestKdc& kdc = TestKdc::shared();
    TempDir folder_;
    std::filesystem::path state_ = folder_.path() / "state";
    std::unique_ptr<sqlemu::Emulator> emulator_;
    ops::DatabaseConnection connection;
};

TEST_F(WindowsSignInTest, ATicketSignsInAsTheWindowsLogin) {
    for (auto version : {sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005}) {
        SCOPED_TRACE(version == sqlemu::ServerVersion::V2000 ? "2000" : "2005");
        start(version, true);
        ops::DatabaseQuery query(connection);
        query.SetSQL("SELECT SUSER_SNAME() AS who");
        query.Open();
        EXPECT_EQ(query.FieldAsString("who"), kWindowsLogin);
        query.Close();
        connection.Close();
        ASSERT_EQ(emulator_->statementLog().size(), 1u);
        EXPECT_EQ(emulator_->statementLog()[0].login, kWindowsLogin);
    }
}

TEST_F(WindowsSignInTest, RefusedWithTheReason) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text; // a "*" stands for any text
        int number;       // 0: refused before anything reached the server
    };
    const Case cases[] = {
        // Kerberos's own reason, in the words of the locale, names the empty cache.
        {"no ticket", [&] { kdc.kdestroy(); },
         "Cannot generate SSPI context: conectarea cu contul Windows are nevoie de un tichet Kerberos (*" +
             kdc.credentialCache().string() + "*). Obtineti unul cu kinit.",
         0},
        {"expired ticket",
         [&] {
             // Kerberos counts whole seconds: two of them are sure to see it expired.
             kdc.kinit("ana", "1s");
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         },
         "Cannot generate SSPI context: tichetul Kerberos al conectarii cu contul Windows a expirat. "
         "Obtineti "
         "unul nou cu kinit.",
         0},
        {"no login", [&] { kdc.kinit("oaspete"); }, "Login failed for user 'VELKORA\\oaspete'.", 18456},
        {"no keytab",
         [&] {
             start(sqlemu::ServerVersion::V2005, false);
             kdc.kinit("ana");
         },
         "Login failed for user ''. The user is not associated with a trusted SQL Server connection.", 18452},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            connection.Open();
            ADD_FAILURE() << "signed in";
        } catch (const ops::DatabaseError& e) {
            EXPECT_EQ(::fnmatch(c.text.c_str(), e.what(), FNM_NOESCAPE), 0) << e.what();
            EXPECT_EQ(e.Number(), c.number);
            EXPECT_EQ(e.FromServer(), c.number != 0);
        }
        EXPECT_FALSE(connection.Connected());
        EXPECT_TRUE(emulator_->statementLog().empty());
    }
}

} // namespace

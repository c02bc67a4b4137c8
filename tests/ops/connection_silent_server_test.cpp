// The sign-in against a server that never answers: its time-out still ends it, a sign-in given up on
// ends within a second and no later one starts, and a server that takes its time to answer still
// signs the login in.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "tests/ops/ErrorOf.h"
#include "tests/support/FakeTdsServer.h"
#include "tests/support/HangDetector.h"
#include "tests/support/SilentServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct SilentCase {
    const char* name;
    SilentServer::Kind kind;
    const char* timedOut; // how FreeTDS's text for a sign-in that ran out of time begins
};

class SilentSignIn : public ::testing::TestWithParam<SilentCase> {
protected:
    SilentServer server_{GetParam().kind};
    ops::DatabaseConnection connection_;

    void SetUp() override {
        connection_.SetConnectionString(ops::SqlLoginConnectionString("sa", "x", server_.Address()));
    }
};

TEST_P(SilentSignIn, TheConnectionsTimeOutStillEndsIt) {
    HangDetector watchdog(std::chrono::seconds(30), "a sign-in past its time-out");
    connection_.SetConnectionTimeout(2);

    const ops::DatabaseError error = ErrorOf([&] { connection_.Open(); });

    EXPECT_THAT(error.what(), ::testing::StartsWith(GetParam().timedOut));
    EXPECT_FALSE(connection_.Connected());
}

TEST_P(SilentSignIn, GivenUpItEndsAndNoLaterOneReachesTheServer) {
    HangDetector watchdog(std::chrono::seconds(20), "a sign-in given up on");
    std::thread user([&] {
        std::this_thread::sleep_for(1500ms);
        connection_.GiveUp();
    });

    EXPECT_THROW(connection_.Open(), ops::CallAbandoned);
    user.join();
    const int connections = server_.Connections();
    EXPECT_THROW(connection_.Open(), ops::CallAbandoned);
    EXPECT_THROW(connection_.Execute("SELECT 1"), ops::CallAbandoned);

    EXPECT_FALSE(connection_.Connected());
    EXPECT_EQ(server_.Connections(), connections);
    if (GetParam().kind == SilentServer::Kind::Accepting) {
        // What reached the server is the client's first message alone: PRELOGIN.
        ASSERT_EQ(server_.Received().size(), 1u);
        ASSERT_FALSE(server_.Received()[0].empty());
        EXPECT_EQ(server_.Received()[0][0], '\x12');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SilentSignIn,
    ::testing::Values(SilentCase{"Accepting", SilentServer::Kind::Accepting,
                                 "Adaptive Server connection timed out"},
                      SilentCase{"NeverConnecting", SilentServer::Kind::NeverConnecting,
                                 "Unable to connect: Adaptive Server is unavailable or does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait is taken in slices of a second: one slice running out is no time-out.
TEST(SlowServer, ALoginAnsweredAfterSeveralSecondsIsSignedIn) {
    HangDetector watchdog(std::chrono::seconds(30), "a sign-in to a slow server");
    FakeTdsServer server([](const std::string&, FakeTdsServer::Reply& reply) { reply.Done(0); });
    server.DelayLogins(2500ms);
    ops::DatabaseConnection connection;
    connection.SetConnectionString(ops::SqlLoginConnectionString("sa", "x", server.Address()));

    connection.Open();

    EXPECT_TRUE(connection.Connected());
    EXPECT_EQ(server.Logins(), 1);
    connection.Execute("SELECT 1");
    EXPECT_EQ(server.Batches().size(), 1u);
}

} // namespace

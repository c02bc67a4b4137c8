// Attention: dbcancel while a statement waits stops it, is acknowledged, and
// leaves the connection usable.
#include "tests/emulator/support/EmulatorFixture.h"

#include <gtest/gtest.h>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

class AttentionTest : public EmulatorTest {};

TEST_F(AttentionTest, CancelDuringADelayedStatementStopsItAndTheConnectionGoesOn) {
    // Long enough that only a working attention lets the test end soon.
    server->emulator().delayStatement("slow one", std::chrono::minutes(5));
    auto client = server->connect();
    client->send("SELECT 'slow one'");
    EXPECT_TRUE(client->cancel());

    server->emulator().failStatement(
        StatementFault{"afterwards", 1, {{50002, 16, 1, "answer after the cancel"}}});
    BatchResult r = client->run("SELECT 'afterwards'");
    EXPECT_FALSE(r.connectionDead);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text, "answer after the cancel");

    auto log = server->emulator().statementLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, "SELECT 'slow one'");
}

TEST_F(AttentionTest, CancelAfterTheReplyIsAcknowledgedToo) {
    auto client = server->connect();
    client->send("SELECT 1");
    EXPECT_TRUE(client->cancel());
    BatchResult r = client->run("SELECT 2");
    EXPECT_FALSE(r.connectionDead);
    EXPECT_EQ(server->emulator().statementLog().size(), 2u);
}

} // namespace

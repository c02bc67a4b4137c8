// Every fault the emulator injects, each set through its --fault spec.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/RawTdsConnection.h"

#include "emulator/Utf16.h"
#include "emulator/wire/Packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The Sales database that adjust adds to the configuration is the one the backup, drop, in-use and
// damaged-page tests name. Tests arm faults with apply on the emulator that is already running, so
// a fault can be set before or after a client connects.
class FaultTest : public EmulatorTest {
protected:
    void adjust(EmulatorConfig& c) override { c.databases.push_back(DatabaseSpec{"Sales", 2}); }
    void apply(const std::string& spec) { applyFaultSpec(server->emulator(), spec); }
    // Builds only the statement text; the caller runs it. The text ends inside the WITH list, so a
    // test can append a further option such as ", CHECKSUM".
    std::string backupTo(const std::string& file) {
        return "BACKUP DATABASE [Sales] TO DISK = N'" + (server->workDir() / file).string() +
               "' WITH INIT, NOUNLOAD, NAME = N'Sales backup', NOSKIP, STATS = 10, NOFORMAT";
    }
};

TEST_F(FaultTest, RefuseLoginsFailsEveryLoginUntilCleared) {
    apply("refuse-logins");
    EXPECT_FALSE(canLogIn(server->login()));
    // The login that succeeds after clearing shows that the fault alone caused the refusal, not
    // the login itself.
    server->emulator().clearFaults();
    EXPECT_TRUE(canLogIn(server->login()));
}

TEST_F(FaultTest, RefuseLoginsOpenAnswersTheRefusalAndLeavesTheSocketOpen) {
    apply("refuse-logins-open");
    RawTdsConnection raw(server->emulator().port());
    std::vector<uint8_t> reply = raw.login("sa", "x", 0x71000001);
    std::vector<RawToken> tokens = splitTokens(reply, false);
    // An assertion rather than an expectation, because front() on an empty list is undefined.
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front().messageNumber(), 18456);
    // Still open, and a further message is taken in silence.
    EXPECT_TRUE(raw.quietFor(300));
    // The send succeeds and silence follows: the server still reads from the refused connection
    // but neither answers nor runs the batch.
    EXPECT_TRUE(raw.sendMessage(tds::kSqlBatch, sqlBatchMessage("SELECT 1", 0x71000001)));
    EXPECT_TRUE(raw.quietFor(300));
    // The server holds the socket only as long as the client does; once the client ends its side,
    // the server closes too.
    raw.stopSending();
    EXPECT_TRUE(raw.closedByServer());
}

TEST_F(FaultTest, NoCountSendsTheMatchingBatchesDonesWithoutACount) {
    auto client = server->connect();
    apply("no-count:sysdatabases");
    BatchResult counted = client->run("SELECT name FROM sysdatabases WHERE name = 'Sales'");
    EXPECT_TRUE(counted.ok);
    // A count of -1 stands for a DONE that carried none. "SELECT 1" does not contain the spec's
    // text, so its count of 1 still arrives.
    EXPECT_EQ(counted.lastCount, -1);
    EXPECT_EQ(client->run("SELECT 1").lastCount, 1);
}

TEST_F(FaultTest, FailSendsTheMessagesInOrderInsteadOfRunningTheStatement) {
    auto client = server->connect();
    // After the text to match, each message reads number:severity:state:text, so 3201:16:2 is
    // number 3201, severity 16, state 2. The text may itself hold colons, as in C:\x.bak, and a
    // semicolon followed by 3013:16:1: begins the second message. The lower-case "backup database"
    // matches the upper-case statement.
    apply("fail:backup database:3201:16:2:Cannot open backup device 'C:\\x.bak'. Operating system error "
          "3(The system cannot find the path specified.).;3013:16:1:BACKUP DATABASE is terminating "
          "abnormally.");
    BatchResult r = client->run(backupTo("a.bak"));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.numbers(), ElementsAre(3201, 3013));
    EXPECT_EQ(
        r.messages[0].text,
        "Cannot open backup device 'C:\\x.bak'. Operating system error 3(The system cannot find the path "
        "specified.).");
    EXPECT_EQ(r.messages[0].state, 2);
    EXPECT_EQ(r.messages[1].severity, 16);
    // With no file written, the statement was replaced by the messages, not run and then reported
    // as failed.
    EXPECT_FALSE(std::filesystem::exists(server->workDir() / "a.bak"));

    // Only the next one: the same statement then runs.
    BatchResult again = client->run(backupTo("a.bak"));
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.hasMessage(3201));
}

TEST_F(FaultTest, FailTheNthMatchingStatementCountsOnlyMatchingOnes) {
    auto client = server->connect();
    // The suffix @2 picks the second matching statement. The first SELECT on sysdatabases counts
    // as one and runs, SELECT @@SPID does not count, and the upper-case SYSDATABASES is the second
    // and fails. The fourth statement matches as well but runs, as the fault is then spent. The
    // semicolon before "for database" stays in the text.
    apply("fail:sysdatabases:911:16:1:Could not locate entry in sysdatabases; for database 'x'.@2");
    EXPECT_TRUE(client->run("SELECT * FROM sysdatabases").ok);
    EXPECT_TRUE(client->run("SELECT @@SPID").ok);
    BatchResult second = client->run("select name from SYSDATABASES");
    EXPECT_FALSE(second.ok);
    ASSERT_THAT(second.numbers(), ElementsAre(911));
    EXPECT_EQ(second.messages[0].text, "Could not locate entry in sysdatabases; for database 'x'.");
    EXPECT_TRUE(client->run("SELECT * FROM sysdatabases").ok);
}

TEST_F(FaultTest, AnInformationalFaultMessageTravelsAsInfoButTheBatchStillFails) {
    auto client = server->connect();
    // The text to match is empty here, and "SELECT 1" still hits the fault.
    apply("fail::5701:10:2:Changed database context to 'x'.;50000:16:1:and then it failed");
    BatchResult r = client->run("SELECT 1");
    EXPECT_FALSE(r.ok);
    ASSERT_THAT(r.numbers(), ElementsAre(5701, 50000));
    // The spec says severity 10, yet the client sees 0 for an informational message. The batch
    // fails because of the second message, of severity 16.
    EXPECT_EQ(r.messages[0].severity, 0);
}

TEST_F(FaultTest, DelayHoldsTheStatementUntilTheClientCancels) {
    apply("delay:DROP DATABASE:600000");
    auto client = server->connect();
    // The statement is sent without waiting for its result, since run would sit out the delay
    // before cancel could be called.
    client->send("DROP DATABASE [Sales]");
    EXPECT_TRUE(client->cancel());
    EXPECT_TRUE(server->emulator().engine().hasDatabase("Sales")); // it never ran
    // The cancel must leave the connection in step, so that the next batch reads its own reply and
    // not leftovers.
    EXPECT_TRUE(client->run("SELECT 1").ok);
}

TEST_F(FaultTest, DropClosesTheConnectionBeforeTheStatementRuns) {
    apply("drop:drop database");
    // The second connection shows that the fault closes just the one that sent the matching
    // statement.
    auto bystander = server->connect();
    auto client = server->connect();
    BatchResult r = client->run("DROP DATABASE [Sales]");
    EXPECT_TRUE(r.connectionDead);
    EXPECT_TRUE(server->emulator().engine().hasDatabase("Sales"));
    EXPECT_TRUE(bystander->run("SELECT 1").ok);
    // The two entries are the DROP and the bystander's SELECT. A statement is therefore logged
    // even when the fault keeps it from running, and the logins add nothing.
    ASSERT_EQ(server->emulator().statementLog().size(), 2u);
    EXPECT_EQ(server->emulator().statementLog()[0].text, "DROP DATABASE [Sales]");
}

TEST_F(FaultTest, InUseMakesDropFailUntilCleared) {
    apply("in-use:Sales");
    auto client = server->connect();
    BatchResult r = client->run("DROP DATABASE [Sales]");
    EXPECT_FALSE(r.ok);
    // 3702 is SQL Server's error for dropping a database that is in use. The fault stays until
    // cleared, unlike fail, which is spent after one statement.
    EXPECT_THAT(r.numbers(), ElementsAre(3702));
    server->emulator().clearFaults();
    EXPECT_TRUE(client->run("DROP DATABASE [Sales]").ok);
    EXPECT_FALSE(server->emulator().engine().hasDatabase("Sales"));
}

TEST_F(FaultTest, DiskFullMakesTheBackupFailWithWriteError112) {
    apply("disk-full");
    auto client = server->connect();
    BatchResult r = client->run(backupTo("full.bak"));
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.hasMessage(3013));
    // The operating system error may sit in any of the messages, so the loop searches them all
    // instead of fixing a position.
    bool sawDiskFull = false;
    for (const auto& m : r.messages) {
        sawDiskFull |= m.text.find("112(There is not enough space on the disk.)") != std::string::npos;
    }
    EXPECT_TRUE(sawDiskFull);
}

TEST_F(FaultTest, DamagedPageFailsABackupWithChecksumUntilCleared) {
    apply("damaged-page:Sales:7");
    auto client = server->connect();
    BatchResult r = client->run(backupTo("damaged.bak") + ", CHECKSUM");
    EXPECT_THAT(r.numbers(), ElementsAre(3043, 3013));
    // The page in the spec, 7, comes back as (1:7), page 7 of file 1. Access through at() throws
    // if no message came, since the expectation above does not end the test.
    EXPECT_THAT(r.messages.at(0).text, HasSubstr("detected an error on page (1:7) in file"));
    server->emulator().clearFaults();
    EXPECT_TRUE(client->run(backupTo("damaged.bak") + ", CHECKSUM").ok);
}

// Progress messages leave as they happen: the first arrives while the backup
// still waits on its next step, in a packet without end-of-message.
TEST_F(FaultTest, ProgressDelayShowsProgressWhileTheBackupRunsAndAttentionStopsIt) {
    apply("progress-delay:600000");
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(raw.login71(kTestLogin, kTestPassword));
    ASSERT_TRUE(raw.sendMessage(tds::kSqlBatch, sqlemu::utf8ToUtf16le(backupTo("slow.bak"))));
    // One packet is read, not a whole message, because the message cannot end until the backup
    // does, and the delay holds that back.
    RawTdsConnection::Packet first = raw.readPacket();
    ASSERT_EQ(first.type, tds::kReply);
    EXPECT_FALSE(first.endOfMessage());
    EXPECT_EQ(first.payload.at(0), 0xAB); // INFO
    // The backup asks for STATS = 10, so its first progress message is the one for 10 percent. The
    // text is sought as raw UTF-16LE bytes.
    std::vector<uint8_t> percent = sqlemu::utf8ToUtf16le("10 percent processed.");
    EXPECT_NE(std::search(first.payload.begin(), first.payload.end(), percent.begin(), percent.end()),
              first.payload.end());

    ASSERT_TRUE(raw.send(rawPacket(tds::kAttention, tds::kStatusEom, {})));
    // The rest of the reply, then the acknowledgement: DONE with DONE_ATTN.
    std::vector<uint8_t> rest = raw.readMessage();
    std::vector<uint8_t> ack = raw.readMessage();
    // A DONE token in TDS 7.1 takes nine bytes: one for the token, two each for status and
    // command, four for the row count. The status is little-endian, so its low byte, with the
    // attention bit 0x20, comes first.
    ASSERT_EQ(ack.size(), 9u);
    EXPECT_EQ(ack[0], 0xFD);
    EXPECT_EQ(ack[1], 0x20);
}

TEST(FaultSpecTest, UnreadableSpecsAreRejectedWithTheSpecInTheMessage) {
    RunningEmulator server;
    // Several specs are just past a limit: severity 26 where 25 is the highest, state 256 where a
    // byte ends at 255, and @0 where counting starts at 1. Others lack a part or leave it empty,
    // or give an argument to a fault that takes none.
    for (std::string spec : {"",
                             "explode",
                             "refuse-logins:now",
                             "fail",
                             "fail:x",
                             "fail:x:1:16:1",
                             "fail:x:1:16:1:",
                             "fail:x:a:16:1:text",
                             "fail:x:1:26:1:text",
                             "fail:x:1:16:256:text",
                             "fail:x:1:16:1:text@0",
                             "delay:x",
                             "delay:x:soon",
                             "delay:x:-5",
                             "progress-delay:",
                             "drop",
                             "in-use:",
                             "disk-full:yes",
                             "damaged-page:Sales",
                             "damaged-page::3",
                             "damaged-page:Sales:x"}) {
        try {
            applyFaultSpec(server.emulator(), spec);
            // Records the failure and goes on, so one run shows all the specs that were wrongly
            // accepted. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted '" << spec << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + spec + "'"));
        }
    }
}

TEST(FaultSpecTest, FailMessagesSplitOnlyWhereANewMessageStarts) {
    RunningEmulator server;
    // ";b: c 1:2:3" stays in the first text because no message header follows the semicolon.
    // ";50002:11:4:" does start a message. "; 5:6:7:x" has a space after the semicolon and stays
    // in the second text, and the final @1 is taken off as the count.
    applyFaultSpec(server.emulator(), "fail:go:50001:16:1:a;b: c 1:2:3;50002:11:4:second; 5:6:7:x@1");
    auto client = server.connect();
    BatchResult r = client->run("go");
    ASSERT_THAT(r.numbers(), ElementsAre(50001, 50002));
    EXPECT_EQ(r.messages[0].text, "a;b: c 1:2:3");
    EXPECT_EQ(r.messages[1].text, "second; 5:6:7:x");
    EXPECT_EQ(r.messages[1].severity, 11);
    EXPECT_EQ(r.messages[1].state, 4);
}

} // namespace

// Transactions on the wire (transaction manager requests, BEGIN TRAN in a batch), the order of
// the database ENVCHANGE on USE, and a login straight into a database, checked on the raw
// token stream.
#include "emulator/wire/Packet.h"
#include "emulator/wire/TransactionManager.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/RawTdsConnection.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

constexpr uint32_t kTds71 = 0x71000001;
constexpr uint32_t kTds72 = 0x72090002;

constexpr uint8_t kEnvChange = 0xE3;
constexpr uint8_t kError = 0xAA;
constexpr uint8_t kInfo = 0xAB;
constexpr uint8_t kDone = 0xFD;

uint64_t descriptorOf(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(bytes.size(), 8u);
    uint64_t d = 0;
    std::memcpy(&d, bytes.data(), std::min<size_t>(bytes.size(), 8));
    return d;
}

// A raw connection logged in at one TDS version, sending batches and transaction manager
// requests with the descriptor of the transaction it was last told of, as a driver does.
class RawSession {
public:
    RawSession(uint16_t port, uint32_t version, const std::string& database = "")
        : raw_(port), version_(version) {
        auto reply = raw_.login(kTestLogin, kTestPassword, version, database);
        loggedIn_ = containsByte(reply, 0xAD);
    }
    bool loggedIn() const { return loggedIn_; }

    std::vector<RawToken> batch(const std::string& sql) {
        raw_.sendMessage(tds::kSqlBatch, sqlBatchMessage(sql, version_, transaction_));
        return read();
    }

    // A request type and its fields (after ALL_HEADERS).
    std::vector<RawToken> request(uint16_t type, const std::vector<uint8_t>& fields) {
        std::vector<uint8_t> m = sqlBatchMessage("", version_, transaction_);
        m.push_back(static_cast<uint8_t>(type));
        m.push_back(static_cast<uint8_t>(type >> 8));
        m.insert(m.end(), fields.begin(), fields.end());
        raw_.sendMessage(tds::kTransactionManager, m);
        return read();
    }

    uint64_t transaction() const { return transaction_; }

private:
    std::vector<RawToken> read() {
        auto tokens = splitTokens(raw_.readMessage(), version_ >= kTds72);
        for (const auto& t : tokens) {
            if (t.type == kEnvChange && t.envType() == 8) {
                transaction_ = descriptorOf(t.envNewBytes());
            } else if (t.type == kEnvChange && (t.envType() == 9 || t.envType() == 10)) {
                transaction_ = 0;
            }
        }
        return tokens;
    }

    RawTdsConnection raw_;
    uint32_t version_;
    bool loggedIn_ = false;
    uint64_t transaction_ = 0;
};

// The tokens as short names ("ENV8", "ERROR 226", "DONE", ...), to compare whole replies.
std::vector<std::string> shape(const std::vector<RawToken>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) {
        switch (t.type) {
        case kEnvChange:
            out.push_back("ENV" + std::to_string(t.envType()));
            break;
        case kError:
            out.push_back("ERROR " + std::to_string(t.messageNumber()));
            break;
        case kInfo:
            out.push_back("INFO " + std::to_string(t.messageNumber()));
            break;
        case kDone: {
            uint16_t s = t.doneStatus();
            out.push_back(std::string("DONE") + ((s & 0x02) ? " ERROR" : "") + ((s & 0x01) ? " MORE" : ""));
            break;
        }
        default:
            out.push_back("TOKEN " + std::to_string(t.type));
        }
    }
    return out;
}

using Shape = std::vector<std::string>;

const RawToken& first(const std::vector<RawToken>& tokens, uint8_t type, uint8_t envType = 0) {
    for (const auto& t : tokens) {
        if (t.type == type && (type != kEnvChange || t.envType() == envType)) {
            return t;
        }
    }
    throw std::runtime_error("token not in the reply");
}

// Begin: isolation level, empty name. Commit / rollback: empty name, flags, then the next begin.
const std::vector<uint8_t> kBegin = {0x02, 0x00};
const std::vector<uint8_t> kEnd = {0x00, 0x00};
const std::vector<uint8_t> kEndAndBegin = {0x00, 0x01, 0x00, 0x00};

class TransactionManagerTest : public EmulatorTest {};

TEST_F(TransactionManagerTest, BeginCommitAndRollbackCarryTheDescriptor) {
    RawSession s(server->port(), kTds72);
    ASSERT_TRUE(s.loggedIn());

    auto begun = s.request(tds::kTmBeginXact, kBegin);
    EXPECT_EQ(shape(begun), (Shape{"ENV8", "DONE"}));
    uint64_t first8 = s.transaction();
    EXPECT_NE(first8, 0u);
    EXPECT_TRUE(first(begun, kEnvChange, 8).envOldBytes().empty());

    // Inside the transaction, statements SQL Server refuses there are refused; the connection goes on.
    EXPECT_EQ(shape(s.batch("CREATE DATABASE [InTran]")), (Shape{"ERROR 226", "DONE ERROR"}));
    EXPECT_EQ(first(s.batch("DROP DATABASE [InTran]"), kError).messageText(),
              "DROP DATABASE statement not allowed within multi-statement transaction.");
    EXPECT_EQ(shape(s.batch("BACKUP DATABASE [master] TO DISK = N'" + (server->workDir() / "m.bak").string() +
                            "'")),
              (Shape{"ERROR 3021", "ERROR 3013", "DONE ERROR"}));
    EXPECT_EQ(shape(s.batch("EXEC sp_dboption N'master', N'trunc. log on chkpt.', N'true'")).front(),
              "ERROR 15002");
    EXPECT_FALSE(server->emulator().engine().hasDatabase("InTran"));

    // Commit and begin the next one at once, as a driver without autocommit does.
    auto committed = s.request(tds::kTmCommitXact, kEndAndBegin);
    EXPECT_EQ(shape(committed), (Shape{"ENV9", "ENV8", "DONE"}));
    EXPECT_EQ(descriptorOf(first(committed, kEnvChange, 9).envOldBytes()), first8);
    EXPECT_TRUE(first(committed, kEnvChange, 9).envNewBytes().empty());
    uint64_t second = s.transaction();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first8);

    auto rolledBack = s.request(tds::kTmRollbackXact, kEnd);
    EXPECT_EQ(shape(rolledBack), (Shape{"ENV10", "DONE"}));
    EXPECT_EQ(descriptorOf(first(rolledBack, kEnvChange, 10).envOldBytes()), second);

    // No transaction left: commit and rollback are refused, and CREATE DATABASE runs again.
    EXPECT_EQ(shape(s.request(tds::kTmCommitXact, kEnd)), (Shape{"ERROR 3902", "DONE ERROR"}));
    EXPECT_EQ(shape(s.request(tds::kTmRollbackXact, kEnd)), (Shape{"ERROR 3903", "DONE ERROR"}));
    EXPECT_EQ(shape(s.batch("CREATE DATABASE [InTran]")), (Shape{"DONE"}));
    EXPECT_TRUE(server->emulator().engine().hasDatabase("InTran"));
}

TEST_F(TransactionManagerTest, UnsupportedRequestsAreRefusedAndTheConnectionStays) {
    RawSession s(server->port(), kTds72);
    ASSERT_TRUE(s.loggedIn());
    struct Case {
        uint16_t type;
        std::vector<uint8_t> fields;
        int number;
    };
    const Case cases[] = {
        {tds::kTmGetDtcAddress, {0x00, 0x00}, 8501},
        {tds::kTmPropagateXact, {0x02, 0x00, 0xAB, 0xCD}, 8501},
        {tds::kTmPromoteXact, {}, 8501},
        {tds::kTmSaveXact, {0x00}, 628},          // no transaction to save a point in
        {tds::kTmBeginXact, {0x09, 0x00}, 50000}, // no such isolation level
        {42, {}, 50000},
    };
    for (const auto& c : cases) {
        auto reply = s.request(c.type, c.fields);
        EXPECT_EQ(shape(reply), (Shape{"ERROR " + std::to_string(c.number), "DONE ERROR"})) << c.type;
        EXPECT_EQ(s.transaction(), 0u) << c.type;
        EXPECT_EQ(shape(s.batch("SET NOCOUNT ON")), (Shape{"DONE"})) << c.type;
    }
    EXPECT_EQ(first(s.request(42, {}), kError).messageText(),
              "Transaction manager request type 42 is not supported by this server.");
}

TEST_F(TransactionManagerTest, ARequestCutShortEndsTheConnection) {
    RawTdsConnection raw(server->port());
    ASSERT_TRUE(containsByte(raw.login(kTestLogin, kTestPassword, kTds72), 0xAD));
    std::vector<uint8_t> m = sqlBatchMessage("", kTds72);
    m.push_back(tds::kTmCommitXact); // the type's high byte and the fields are missing
    ASSERT_TRUE(raw.sendMessage(tds::kTransactionManager, m));
    EXPECT_TRUE(raw.closedByServer());
}

TEST_F(TransactionManagerTest, BeginTranInABatchSendsTheEnvChangesFrom72On) {
    RawSession s(server->port(), kTds72);
    ASSERT_TRUE(s.loggedIn());
    // Only the outermost BEGIN and the COMMIT that closes it change the transaction.
    auto nested = s.batch("BEGIN TRAN\nBEGIN TRANSACTION\nCOMMIT\nCOMMIT TRAN");
    EXPECT_EQ(shape(nested), (Shape{"ENV8", "DONE MORE", "DONE MORE", "DONE MORE", "ENV9", "DONE"}));
    EXPECT_EQ(first(nested, kEnvChange, 9).envOldBytes(), first(nested, kEnvChange, 8).envNewBytes());

    EXPECT_EQ(shape(s.batch("BEGIN TRAN")), (Shape{"ENV8", "DONE"}));
    uint64_t open = s.transaction();
    // The transaction manager's commit ends what the batch began.
    auto committed = s.request(tds::kTmCommitXact, kEnd);
    EXPECT_EQ(shape(committed), (Shape{"ENV9", "DONE"}));
    EXPECT_EQ(descriptorOf(first(committed, kEnvChange, 9).envOldBytes()), open);

    EXPECT_EQ(shape(s.batch("BEGIN TRAN\nBEGIN TRAN\nROLLBACK")),
              (Shape{"ENV8", "DONE MORE", "DONE MORE", "ENV10", "DONE"}));
    EXPECT_EQ(shape(s.batch("COMMIT")), (Shape{"ERROR 3902", "DONE ERROR"}));
}

TEST_F(TransactionManagerTest, A71ClientGetsNoTransactionEnvChanges) {
    RawSession s(server->port(), kTds71);
    ASSERT_TRUE(s.loggedIn());
    EXPECT_EQ(shape(s.batch("BEGIN TRAN")), (Shape{"DONE"}));
    EXPECT_EQ(shape(s.batch("CREATE DATABASE [InTran]")), (Shape{"ERROR 226", "DONE ERROR"}));
    EXPECT_EQ(shape(s.batch("COMMIT")), (Shape{"DONE"}));
    EXPECT_EQ(shape(s.batch("CREATE DATABASE [InTran]")), (Shape{"DONE"}));
}

TEST_F(TransactionManagerTest, UseSendsTheEnvChangeBeforeItsMessage) {
    for (uint32_t version : {kTds71, kTds72}) {
        RawSession s(server->port(), version);
        ASSERT_TRUE(s.loggedIn());
        auto used = s.batch("USE [tempdb]\nUSE [tempdb]\nUSE [master]");
        EXPECT_EQ(shape(used), (Shape{"ENV1", "INFO 5701", "DONE MORE", "ENV1", "INFO 5701", "DONE MORE",
                                      "ENV1", "INFO 5701", "DONE"}))
            << version;
        EXPECT_EQ(used[0].envNewText(), "tempdb");
        EXPECT_EQ(used[0].envOldText(), "master");
        EXPECT_EQ(used[6].envNewText(), "master");
        EXPECT_EQ(used[6].envOldText(), "tempdb");
        // A failed USE changes nothing.
        EXPECT_EQ(shape(s.batch("USE [NoSuchDb]")), (Shape{"ERROR 911", "DONE ERROR"}));
    }
}

TEST_F(TransactionManagerTest, ALoginIntoADatabaseHoldsItBeforeItsFirstBatch) {
    server->emulator().engine().ensureDatabase("Held", 1);
    const std::string bak = (server->workDir() / "Held.bak").string();
    auto admin = server->connect();
    ASSERT_TRUE(admin->run("BACKUP DATABASE [Held] TO DISK = N'" + bak + "' WITH INIT").ok);

    RawSession holder(server->port(), kTds71, "Held");
    ASSERT_TRUE(holder.loggedIn());
    // The holder has sent nothing since its login.
    EXPECT_EQ(admin->run("RESTORE DATABASE [Held] FROM DISK = N'" + bak + "' WITH REPLACE").numbers(),
              (std::vector<int>{3101, 3013}));
    EXPECT_EQ(admin->run("DROP DATABASE [Held]").numbers(), (std::vector<int>{3702}));
    EXPECT_TRUE(server->emulator().engine().hasDatabase("Held"));
}

// FreeTDS's db-lib reads the transaction ENVCHANGEs of a batch's BEGIN TRAN and COMMIT (7.2 and
// later) and carries on; at 7.1 there are none to read.
TEST_F(TransactionManagerTest, DbLibRunsATextTransactionAndGetsTheRefusals) {
    for (const char* version : {"7.1", "7.4"}) {
        LoginOptions options = server->login();
        options.tdsVersion = version;
        TdsClient client(options);
        ASSERT_TRUE(client.run("BEGIN TRAN").ok) << version;
        BatchResult count = client.run("SELECT @@TRANCOUNT");
        ASSERT_EQ(count.resultSets.size(), 1u) << version;
        EXPECT_EQ(count.resultSets[0].rows.at(0).at(0), "1") << version;

        BatchResult create = client.run("CREATE DATABASE [DbLibInTran]");
        EXPECT_FALSE(create.ok) << version;
        EXPECT_EQ(create.numbers(), (std::vector<int>{226})) << version;
        BatchResult restore = client.run("RESTORE DATABASE [DbLibInTran] FROM DISK = N'" +
                                         (server->workDir() / "x.bak").string() + "'");
        EXPECT_EQ(restore.numbers(), (std::vector<int>{3021, 3013})) << version;
        EXPECT_EQ(restore.messages.at(1).text, "RESTORE DATABASE is terminating abnormally.") << version;

        ASSERT_TRUE(client.run("COMMIT TRANSACTION").ok) << version;
        EXPECT_EQ(client.run("SELECT @@TRANCOUNT").resultSets.at(0).rows.at(0).at(0), "0") << version;
        EXPECT_TRUE(client.run("CREATE DATABASE [DbLibInTran]").ok) << version;
        EXPECT_TRUE(client.run("DROP DATABASE [DbLibInTran]").ok) << version;
    }
}

} // namespace

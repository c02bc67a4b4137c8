// Results through db-lib at each TDS version: row counts (4 or 8 bytes), the
// TDS types of the engine's columns (7.0 without sql_variant), results longer than a packet, and the
// database change a USE makes. The server plays 2022, which answers every client in its own version.
#include "tests/emulator/support/EmulatorFixture.h"

#include <sybdb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::ElementsAre;

namespace {

constexpr int kExtraDatabases = 12;

class ResultTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        server = new RunningEmulator(ServerVersion::V2022, [](EmulatorConfig& c) {
            for (int i = 0; i < kExtraDatabases; ++i) {
                c.databases.push_back(DatabaseSpec{"Results" + std::to_string(i), 1});
            }
        });
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    TdsClient connect(int packetSize = 0) {
        LoginOptions o = server->login();
        o.tdsVersion = GetParam();
        o.packetSize = packetSize;
        return TdsClient(o);
    }
    static RunningEmulator* server;
};

RunningEmulator* ResultTest::server = nullptr;

TEST_P(ResultTest, ASelectLongerThanAPacketArrivesWholeWithItsCount) {
    TdsClient client = connect(512);
    BatchResult r = client.run("SELECT * FROM sysdatabases");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.resultSets.size(), 1u);
    const ResultSet& set = r.resultSets[0];
    EXPECT_EQ(set.rows.size(), 4u + kExtraDatabases);
    EXPECT_EQ(set.count, static_cast<long>(set.rows.size()));
    EXPECT_EQ(r.lastCount, static_cast<long>(set.rows.size()));
    EXPECT_EQ(set.rows[0][0], "master");
    EXPECT_EQ(set.rows.back()[0], "Results" + std::to_string(kExtraDatabases - 1));
}

TEST_P(ResultTest, ColumnsCarryTheirTdsTypes) {
    TdsClient client = connect();
    BatchResult r = client.run("SELECT * FROM sysdatabases WHERE name = 'Results0'");
    ASSERT_EQ(r.resultSets.size(), 1u);
    const ResultSet& set = r.resultSets[0];
    EXPECT_THAT(set.columns, ElementsAre("name", "dbid", "sid", "mode", "status", "status2", "crdate",
                                         "reserved", "category", "cmptlevel", "filename", "version"));
    // db-lib reports NVARCHAR as SYBCHAR and VARBINARY as SYBBINARY.
    EXPECT_THAT(set.types, ElementsAre(SYBCHAR, SYBINT2, SYBBINARY, SYBINT2, SYBINT4, SYBINT4, SYBDATETIME,
                                       SYBDATETIME, SYBINT4, SYBINT1, SYBCHAR, SYBINT2));
    ASSERT_EQ(set.rows.size(), 1u);
    EXPECT_EQ(set.rows[0][0], "Results0");
    EXPECT_EQ(set.count, 1);
}

TEST_P(ResultTest, UseChangesTheDatabaseTheClientSees) {
    TdsClient client = connect();
    EXPECT_EQ(client.currentDatabase(), "master");
    BatchResult r = client.run("USE [Results3]");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(client.currentDatabase(), "Results3");
    client.run("USE master");
    EXPECT_EQ(client.currentDatabase(), "master");
}

TEST_P(ResultTest, ThePacketsCarryTheSessionsSpid) {
    TdsClient first = connect();
    TdsClient second = connect();
    EXPECT_GE(first.spid(), 51);
    EXPECT_NE(first.spid(), second.spid());
    BatchResult r = second.run("SELECT @@SPID");
    ASSERT_EQ(r.resultSets.size(), 1u);
    EXPECT_EQ(r.resultSets[0].rows.at(0).at(0), std::to_string(second.spid()));
}

TEST_P(ResultTest, EveryStatementOfABatchIsAnswered) {
    TdsClient client = connect();
    BatchResult r = client.run("SELECT * FROM sysdatabases WHERE name = 'Results1'\n"
                               "SELECT * FROM sysdatabases WHERE name = 'nothing'\n"
                               "SELECT * FROM sysdatabases");
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.resultSets.size(), 3u);
    EXPECT_EQ(r.resultSets[0].count, 1);
    EXPECT_EQ(r.resultSets[1].count, 0);
    EXPECT_EQ(r.resultSets[2].count, 4 + kExtraDatabases);
}

// TDS 7.0 has no sql_variant: SQL Server 2000 and later send one as nvarchar(4000).
TEST_P(ResultTest, ASqlVariantReachesEveryVersionAsItsOwnType) {
    TdsClient client = connect();
    BatchResult r = client.run("SELECT SERVERPROPERTY('ProductVersion'), SERVERPROPERTY('EngineEdition'), "
                               "SERVERPROPERTY('NoSuchProperty')");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.resultSets.size(), 1u);
    const ResultSet& set = r.resultSets[0];
    if (std::string(GetParam()) == "7.0") {
        EXPECT_THAT(set.types, ElementsAre(SYBCHAR, SYBCHAR, SYBCHAR));
        EXPECT_THAT(set.rows.at(0), ElementsAre("16.0.1000.6", "2", std::nullopt));
    } else {
        // db-lib converts no sql_variant to text (tsql's test reads its values); the type and
        // the NULL are what it shows.
        const int variant = 98; // SYBVARIANT, which sybdb.h leaves out
        EXPECT_THAT(set.types, ElementsAre(variant, variant, variant));
        EXPECT_EQ(set.rows.at(0).at(2), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ResultTest, ::testing::Values("7.0", "7.1", "7.2", "7.3", "7.4"),
                         [](const auto& info) {
                             std::string v = info.param;
                             return "Tds" + v.substr(0, 1) + v.substr(2);
                         });

} // namespace

// The statements Velkora sends, through FreeTDS db-lib against the running
// emulator, as SQL Server 2000 and 2005 answer them.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

namespace fs = std::filesystem;

constexpr const char* kGuest = "guest_login";
constexpr const char* kGuestPassword = "guest-Pw-1";

class StatementsTest : public ::testing::TestWithParam<ServerVersion> {
protected:
    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<TdsClient> client;

    void SetUp() override {
        server = std::make_unique<RunningEmulator>(GetParam(), [](EmulatorConfig& c) {
            c.databases.push_back(DatabaseSpec{"Sales", 2});
            c.logins.push_back(LoginSpec{kGuest, kGuestPassword, Role::Public});
        });
        client = server->connect();
    }
    bool v2000() const { return GetParam() == ServerVersion::V2000; }
    std::string path(const std::string& name) const { return (server->workDir() / name).string(); }
    BatchResult run(const std::string& sql) { return client->run(sql); }
    std::unique_ptr<TdsClient> guest() const {
        LoginOptions o = server->login();
        o.user = kGuest;
        o.password = kGuestPassword;
        return std::make_unique<TdsClient>(o);
    }
    std::string backupSales(const std::string& file) {
        std::string bak = path(file);
        BatchResult r = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak +
                            "' WITH INIT, NOUNLOAD, NAME = N'Sales backup', NOSKIP, STATS = 10, NOFORMAT");
        EXPECT_TRUE(r.ok);
        return bak;
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, StatementsTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

std::vector<int> numbersOf(const BatchResult& r) {
    return r.numbers();
}

TEST_P(StatementsTest, TheDatabaseListHasTheSystemDatabasesFirst) {
    BatchResult r = run("SELECT * FROM sysdatabases");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.resultSets.size(), 1u);
    const ResultSet& rs = r.resultSets[0];
    ASSERT_EQ(rs.columns.size(), 12u);
    EXPECT_EQ(rs.columns[0], "name");
    EXPECT_EQ(rs.columns[11], "version");
    ASSERT_EQ(rs.rows.size(), 5u);
    const char* expected[] = {"master", "tempdb", "model", "msdb", "Sales"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rs.rows[i][0].value_or(""), expected[i]);
        EXPECT_EQ(rs.rows[i][1].value_or(""), std::to_string(i + 1));
    }
    EXPECT_EQ(rs.rows[4][9].value_or(""), v2000() ? "80" : "90");
    EXPECT_EQ(rs.count, 5);
}

TEST_P(StatementsTest, TheRestoreOfANewDatabaseRunsAsTheProgramSendsIt) {
    const std::string bak = backupSales("Sales.bak");
    fs::create_directories(server->workDir() / "Data");
    const std::string folder = path("Data") + "/";
    const std::string name = "Nou ]'x"; // the program brackets and quotes every name

    BatchResult lookup = run("SELECT * FROM sysdatabases WHERE name = 'Nou ]''x'");
    ASSERT_TRUE(lookup.ok);
    EXPECT_EQ(lookup.lastCount, 0);

    const std::string data = folder + name + "_DATA.MDF", log = folder + name + "_LOG.LDF";
    auto lit = [](std::string s) {
        std::string out;
        for (char c : s)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out;
    };
    BatchResult create = run("CREATE DATABASE [Nou ]]'x] ON (NAME = [Nou ]]'x_DATA], FILENAME = '" +
                             lit(data) + "', SIZE = " + (v2000() ? "1" : "5") +
                             ", FILEGROWTH = 10%) LOG ON (NAME = 'Nou ]''x_LOG', FILENAME = '" + lit(log) +
                             "', SIZE = 1, FILEGROWTH = 10%)");
    ASSERT_TRUE(create.ok) << (create.messages.empty() ? "" : create.messages[0].text);
    EXPECT_EQ(fs::file_size(data), (v2000() ? 1u : 5u) << 20);

    BatchResult list = run("RESTORE FILELISTONLY FROM DISK = '" + lit(bak) + "'");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.resultSets.size(), 1u);
    const ResultSet& files = list.resultSets[0];
    EXPECT_EQ(files.columns.size(), v2000() ? 6u : 20u);
    EXPECT_EQ(files.columns[2], "Type");
    std::string dataLogical, logLogical;
    for (const auto& row : files.rows) {
        if (row[2] == "D")
            dataLogical = row[0].value_or("");
        if (row[2] == "L")
            logLogical = row[0].value_or("");
    }
    EXPECT_EQ(dataLogical, "Sales");
    EXPECT_EQ(logLogical, "Sales_log");

    BatchResult restore =
        run("RESTORE DATABASE [Nou ]]'x] FROM DISK = N'" + lit(bak) + "' WITH RECOVERY, REPLACE, MOVE N'" +
            dataLogical + "' TO N'" + lit(data) + "', MOVE N'" + logLogical + "' TO N'" + lit(log) + "'");
    ASSERT_TRUE(restore.ok) << (restore.messages.empty() ? "" : restore.messages[0].text);
    EXPECT_EQ(numbersOf(restore), (std::vector<int>{4035, 4035, 3014}));
    EXPECT_EQ(restore.messages[0].text,
              "Processed 256 pages for database 'Nou ]'x', file 'Sales' on file 1.");

    BatchResult option = run("sp_dboption 'Nou ]''x', 'trunc. log on chkpt.', 'TRUE'");
    ASSERT_TRUE(option.ok);
    EXPECT_EQ(option.returnStatuses, (std::vector<int>{0}));

    BatchResult after = run("SELECT * FROM sysdatabases WHERE name = 'Nou ]''x'");
    ASSERT_EQ(after.resultSets.at(0).rows.size(), 1u);
    EXPECT_EQ(std::stoi(after.resultSets[0].rows[0][4].value_or("0")) & 8, 8);
    EXPECT_EQ(after.resultSets[0].rows[0][10].value_or(""), data);
}

TEST_P(StatementsTest, TheBackupShrinksThenWritesTheFileWithProgress) {
    BatchResult shrink = run("DBCC SHRINKDATABASE ([Sales], 10)");
    ASSERT_TRUE(shrink.ok);
    ASSERT_EQ(shrink.resultSets.size(), 1u);
    EXPECT_EQ(shrink.resultSets[0].columns,
              (std::vector<std::string>{"DbId", "FileId", "CurrentSize", "MinimumSize", "UsedPages",
                                        "EstimatedPages"}));
    EXPECT_EQ(shrink.resultSets[0].rows.size(), 2u);
    EXPECT_EQ(shrink.resultSets[0].count, 2); // the DONE counts the rows, one per file
    EXPECT_EQ(shrink.lastCount, 2);
    ASSERT_EQ(shrink.messages.size(), 1u);
    EXPECT_EQ(shrink.messages[0].number, 2528);
    EXPECT_EQ(shrink.messages[0].text,
              "DBCC execution completed. If DBCC printed error messages, contact your system administrator.");

    const std::string bak = path("Sales.bak");
    BatchResult backup = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak +
                             "' WITH INIT, NOUNLOAD, NAME = N'Sales backup', NOSKIP, STATS = 10, NOFORMAT");
    ASSERT_TRUE(backup.ok);
    std::vector<int> expected(10, 3211);
    expected.insert(expected.end(), {4035, 4035, 3014});
    EXPECT_EQ(numbersOf(backup), expected);
    EXPECT_EQ(backup.messages[4].text, "50 percent processed.");
    EXPECT_EQ(backup.messages[4].severity, 0); // progress travels as INFO
    EXPECT_GT(fs::file_size(bak), 2u << 20);

    // An existing file is overwritten whole by INIT.
    BatchResult again =
        run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT, NAME = N'Sales backup'");
    ASSERT_TRUE(again.ok);
    BatchResult list = run("RESTORE FILELISTONLY FROM DISK = N'" + bak + "'");
    EXPECT_EQ(list.resultSets.at(0).rows.size(), 2u);
}

TEST_P(StatementsTest, ServerErrorsReachTheClientWithTheirNumbersSeveritiesAndTexts) {
    struct Case {
        std::string sql;
        std::vector<int> numbers;
        std::vector<int> severities; // of each message, as db-lib's message handler gets it
        std::string firstText;
    };
    const std::string nowhere = "D:\\Data\\x_DATA.MDF";
    const std::string none = path("none.bak"), noFolder = path("no/such/folder.bak");
    auto cannotOpen = [&](const std::string& device, const char* osError) {
        return v2000()
                   ? "Cannot open backup device '" + device +
                         "'. Device error or device off-line. See the SQL Server error log for more details."
                   : "Cannot open backup device '" + device + "'. Operating system error " + osError + ".";
    };
    const std::vector<Case> cases = {
        {"CREATE DATABASE [x] ON (NAME = [x_DATA], FILENAME = '" + nowhere +
             "', SIZE = 1, FILEGROWTH = 10%) LOG ON "
             "(NAME = 'x_LOG', FILENAME = 'D:\\Data\\x_LOG.LDF', SIZE = 1, FILEGROWTH = 10%)",
         {v2000() ? 5123 : 5133, 1802},
         {16, 16},
         v2000() ? "CREATE FILE encountered operating system error 3(The system cannot find the path "
                   "specified.) while "
                   "attempting to open or create the physical file '" +
                       nowhere + "'."
                 : "Directory lookup for the file \"" + nowhere +
                       "\" failed with the operating system error 3(The system cannot find the path "
                       "specified.)."},
        {"CREATE DATABASE [Sales]",
         {1801},
         {16},
         v2000() ? "Database 'Sales' already exists."
                 : "Database 'Sales' already exists. Choose a different database name."},
        // 3701 is of severity 11: still an error, so the drop fails.
        {"DROP DATABASE [Nope]",
         {3701},
         {11},
         v2000()
             ? "Cannot drop the database 'Nope', because it does not exist in the system catalog."
             : "Cannot drop the database 'Nope', because it does not exist or you do not have permission."},
        {"DBCC SHRINKDATABASE ([Nope], 10)",
         {2520},
         {16},
         v2000()
             ? "Could not find database 'Nope'. Check sysdatabases."
             : "Could not find database 'Nope'. The database either does not exist, or was dropped before a "
               "statement tried to use it. Verify if the database exists by querying the sys.databases "
               "catalog view."},
        {"EXEC sp_dboption 'Nope', 'trunc. log on chkpt.', 'TRUE'",
         {15010},
         {16},
         "The database 'Nope' does not exist. Use sp_helpdb to show available databases."},
        {"RESTORE FILELISTONLY FROM DISK = N'" + none + "'",
         {3201, 3013},
         {16, 16},
         cannotOpen(none, "2(The system cannot find the file specified.)")},
        {"RESTORE DATABASE [Sales] FROM DISK = N'" + none + "' WITH RECOVERY, REPLACE",
         {3201, 3013},
         {16, 16},
         cannotOpen(none, "2(The system cannot find the file specified.)")},
        {"BACKUP DATABASE [Sales] TO DISK = N'" + noFolder + "' WITH INIT",
         {3201, 3013},
         {16, 16},
         cannotOpen(noFolder, "3(The system cannot find the path specified.)")},
        {"SELECT * FROM sysdatabases WHERE", {102}, {15}, "Incorrect syntax near 'WHERE'."},
    };
    for (const auto& c : cases) {
        BatchResult r = run(c.sql);
        EXPECT_FALSE(r.ok) << c.sql;
        EXPECT_EQ(numbersOf(r), c.numbers) << c.sql;
        std::vector<int> severities;
        for (const auto& m : r.messages) {
            severities.push_back(m.severity);
        }
        EXPECT_EQ(severities, c.severities) << c.sql;
        ASSERT_FALSE(r.messages.empty()) << c.sql;
        EXPECT_EQ(r.messages[0].text, c.firstText) << c.sql;
    }
    BatchResult syntax = run("this is not sql");
    ASSERT_FALSE(syntax.messages.empty());
    EXPECT_EQ(syntax.messages[0].severity, 15);
    BatchResult proc = run("EXEC sp_dboption 'Nope', 'trunc. log on chkpt.', 'TRUE'");
    EXPECT_EQ(proc.messages.at(0).procedure, "sp_dboption");
}

TEST_P(StatementsTest, AnInUseDatabaseRefusesRestoreAndDrop) {
    const std::string bak = backupSales("Sales.bak");
    server->emulator().setDatabaseInUse("Sales", true);
    BatchResult restore = run("RESTORE DATABASE [Sales] FROM DISK = N'" + bak + "' WITH RECOVERY, REPLACE");
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(numbersOf(restore), (std::vector<int>{3101, 3013}));
    EXPECT_EQ(restore.messages[1].text, "RESTORE DATABASE is terminating abnormally.");
    BatchResult drop = run("DROP DATABASE [Sales]");
    EXPECT_FALSE(drop.ok);
    ASSERT_EQ(numbersOf(drop), (std::vector<int>{3702}));
    EXPECT_EQ(drop.messages[0].severity, 16); // an error: the drop fails
    EXPECT_EQ(drop.messages[0].text, v2000()
                                         ? "Cannot drop the database 'Sales' because it is currently in use."
                                         : "Cannot drop database \"Sales\" because it is currently in use.");
    EXPECT_TRUE(server->emulator().engine().hasDatabase("Sales"));
    server->emulator().setDatabaseInUse("Sales", false);

    // A second connection inside the database holds it until it disconnects.
    auto other = server->connect();
    ASSERT_TRUE(other->run("USE [Sales]").ok);
    EXPECT_EQ(numbersOf(run("DROP DATABASE [Sales]")), (std::vector<int>{3702}));
    other.reset();
    BatchResult dropped;
    for (int i = 0; i < 200; ++i) { // the server notices the closed connection on its own thread
        dropped = run("DROP DATABASE [Sales]");
        if (dropped.ok)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped.ok);
    EXPECT_FALSE(server->emulator().engine().hasDatabase("Sales"));
}

TEST_P(StatementsTest, APublicLoginGetsThePermissionErrors) {
    const std::string bak = backupSales("Sales.bak");
    auto g = guest();
    EXPECT_EQ(numbersOf(g->run("CREATE DATABASE [G]")), (std::vector<int>{262}));
    EXPECT_EQ(numbersOf(g->run("BACKUP DATABASE [Sales] TO DISK = N'" + path("g.bak") + "' WITH INIT")),
              (std::vector<int>{262, 3013}));
    EXPECT_EQ(numbersOf(g->run("RESTORE DATABASE [G] FROM DISK = N'" + bak + "' WITH RECOVERY, REPLACE")),
              (std::vector<int>{262, 3013}));
    EXPECT_EQ(numbersOf(g->run("DROP DATABASE [Sales]")), (std::vector<int>{v2000() ? 262 : 3701}));
    EXPECT_TRUE(server->emulator().engine().hasDatabase("Sales"));
    EXPECT_FALSE(fs::exists(path("g.bak")));
}

TEST_P(StatementsTest, AFullDiskFailsTheBackupAndKeepsTheOldFile) {
    const std::string bak = backupSales("Sales.bak");
    const auto size = fs::file_size(bak);
    server->emulator().setBackupDiskFull(true);
    BatchResult r = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT, STATS = 10");
    EXPECT_FALSE(r.ok);
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[r.messages.size() - 2].text,
              "Write on '" + bak + "' failed: 112(There is not enough space on the disk.)");
    EXPECT_EQ(r.messages.back().text, "BACKUP DATABASE is terminating abnormally.");
    EXPECT_EQ(fs::file_size(bak), size);
}

TEST_P(StatementsTest, ACancelledBackupLeavesNothingAndTheConnectionGoesOn) {
    // Each progress step waits long enough that only the cancel lets the test end soon.
    server->emulator().setProgressDelay(std::chrono::minutes(5));
    client->send("BACKUP DATABASE [Sales] TO DISK = N'" + path("c.bak") + "' WITH INIT, STATS = 10");
    EXPECT_TRUE(client->cancel());
    server->emulator().setProgressDelay(std::chrono::milliseconds(0));
    BatchResult after = run("SELECT * FROM sysdatabases WHERE name = 'Sales'");
    EXPECT_TRUE(after.ok);
    EXPECT_TRUE(fs::is_empty(server->workDir()));
}

TEST_P(StatementsTest, ChatterOfClientsAfterLogin) {
    BatchResult version = run("SELECT @@VERSION");
    ASSERT_EQ(version.resultSets.size(), 1u);
    EXPECT_NE(version.resultSets[0].rows.at(0)[0].value_or("").find(v2000() ? "8.00.2039" : "9.00.5000"),
              std::string::npos);
    BatchResult spid = run("SELECT @@SPID");
    ASSERT_EQ(spid.resultSets.size(), 1u);
    EXPECT_FALSE(spid.resultSets[0].rows.at(0)[0].value_or("").empty());
    EXPECT_TRUE(run("set textsize 2147483647 set quoted_identifier on set ansi_nulls on").ok);
    BatchResult use = run("USE [Sales]");
    EXPECT_TRUE(use.ok);
    EXPECT_EQ(numbersOf(use), (std::vector<int>{5701}));
    EXPECT_EQ(numbersOf(run("USE [Nope]")), (std::vector<int>{911}));
}

TEST(StatementsOf2012, DbOptionIsGone) {
    RunningEmulator server(ServerVersion::V2012, [](EmulatorConfig& c) {
        c.databases.push_back(DatabaseSpec{"Sales", 1});
    });
    BatchResult r = server.connect()->run("EXEC sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'");
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].number, 2812);
    EXPECT_EQ(r.messages[0].text, "Could not find stored procedure 'sp_dboption'.");
}

TEST(StatementsAcrossRestarts, DatabasesAndBackupsPersistInTheStateFolder) {
    TempDir state, work;
    const std::string bak = (work.path() / "p.bak").string();
    auto adjust = [&](EmulatorConfig& c) { c.stateDir = state.path(); };
    {
        RunningEmulator first(ServerVersion::V2005, adjust);
        auto c = first.connect();
        ASSERT_TRUE(c->run("CREATE DATABASE [Kept] ON (NAME = [Kept_DATA], FILENAME = '" +
                           (work.path() / "Kept_DATA.MDF").string() +
                           "', SIZE = 1) LOG ON (NAME = 'Kept_LOG', FILENAME = '" +
                           (work.path() / "Kept_LOG.LDF").string() + "', SIZE = 1)")
                        .ok);
        ASSERT_TRUE(c->run("BACKUP DATABASE [Kept] TO DISK = N'" + bak + "' WITH INIT").ok);
    }
    RunningEmulator second(ServerVersion::V2005, adjust);
    auto c = second.connect();
    BatchResult r = c->run("SELECT * FROM sysdatabases WHERE name = 'Kept'");
    ASSERT_EQ(r.resultSets.at(0).rows.size(), 1u);
    BatchResult list = c->run("RESTORE FILELISTONLY FROM DISK = N'" + bak + "'");
    ASSERT_EQ(list.resultSets.at(0).rows.size(), 2u);
    EXPECT_EQ(list.resultSets[0].rows[0][0].value_or(""), "Kept_DATA");
}

} // namespace

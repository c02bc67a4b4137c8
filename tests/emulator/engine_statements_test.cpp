// The statement engine driven directly: what it answers to each statement, and
// the state it leaves in its folder and on disk.
#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Catalog.h"
#include "emulator/engine/Engine.h"
#include "tests/emulator/support/Printers.h"
#include "tests/support/HangDetector.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace sqlemu {
namespace {

namespace fs = std::filesystem;

struct Recorded {
    std::vector<Message> messages;
    std::vector<std::vector<ColumnDef>> columnSets;
    std::vector<std::vector<Value>> rows;
    struct Done {
        DoneKind kind;
        uint16_t status;
        uint64_t count;
    };
    std::vector<Done> dones;
    std::vector<int32_t> returnStatuses;
    std::vector<std::pair<std::string, Value>> returnValues;
    std::vector<std::string> databaseChanges;
    int flushes = 0;

    std::vector<int> numbers() const {
        std::vector<int> n;
        for (const auto& m : messages)
            n.push_back(m.number);
        return n;
    }
    bool failed() const {
        for (const auto& d : dones)
            if (d.status & kDoneError)
                return true;
        return false;
    }
    std::string text(int number) const {
        for (const auto& m : messages)
            if (m.number == number)
                return m.text;
        return "";
    }
};

class RecordingSink : public ReplySink {
public:
    Recorded r;
    std::function<bool()> cancelWhen = [] { return false; };
    void message(const Message& m) override { r.messages.push_back(m); }
    void columns(const std::vector<ColumnDef>& cols) override { r.columnSets.push_back(cols); }
    void row(const std::vector<Value>& values) override { r.rows.push_back(values); }
    void done(DoneKind kind, uint16_t status, uint16_t, uint64_t rowCount) override {
        r.dones.push_back({kind, status, rowCount});
    }
    void returnStatus(int32_t status) override { r.returnStatuses.push_back(status); }
    void returnValue(uint16_t, const std::string& name, const ColumnDef&, const Value& value) override {
        r.returnValues.emplace_back(name, value);
    }
    void flush() override { ++r.flushes; }
    bool cancelled() override { return cancelWhen(); }
    void databaseChanged(const std::string& n, const std::string&) override {
        r.databaseChanges.push_back(n);
    }
};

std::string str(const Value& v) {
    return std::get<std::string>(v);
}
int64_t num(const Value& v) {
    return std::get<int64_t>(v);
}

class EngineTest : public ::testing::TestWithParam<ServerVersion> {
protected:
    TempDir state, work;
    std::unique_ptr<Engine> engine;
    Session sa{"sa", Role::Sysadmin, "master", 51};

    void SetUp() override { start(); }
    void start() { engine = std::make_unique<Engine>(EngineConfig{state.path(), GetParam()}); }
    ServerVersion version() const { return GetParam(); }

    Recorded run(const std::string& sql, Session* session = nullptr) {
        RecordingSink sink;
        engine->executeBatch(session ? *session : sa, sql, sink);
        return sink.r;
    }
    std::string path(const std::string& name) const { return (work.path() / name).string(); }

    static std::string literal(const std::string& s) {
        std::string out;
        for (char c : s)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return "'" + out + "'";
    }
    static std::string bracketed(const std::string& s) {
        std::string out;
        for (char c : s)
            out += c == ']' ? std::string("]]") : std::string(1, c);
        return "[" + out + "]";
    }

    // The statement the program sends to create a database for a restore.
    Recorded createLikeVelkora(const std::string& name, int sizeMb = 1) {
        return run("CREATE DATABASE " + bracketed(name) + " ON (NAME = " + bracketed(name + "_DATA") +
                   ", FILENAME = " + literal(path(name + "_DATA.MDF")) + ", SIZE = " +
                   std::to_string(sizeMb) + ", FILEGROWTH = 10%) LOG ON (NAME = " + literal(name + "_LOG") +
                   ", FILENAME = " + literal(path(name + "_LOG.LDF")) + ", SIZE = 1, FILEGROWTH = 10%)");
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, EngineTest, ::testing::Values(ServerVersion::V2000, ServerVersion::V2005),
                         [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

TEST_P(EngineTest, SysdatabasesListsSystemDatabasesThenUserDatabasesWithTheirColumns) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    engine->ensureDatabase("Stock", 2);
    Recorded r = run("select * from SYSDATABASES;");
    ASSERT_EQ(r.columnSets.size(), 1u);
    std::vector<std::string> names;
    for (const auto& c : r.columnSets[0])
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"name", "dbid", "sid", "mode", "status", "status2", "crdate",
                                               "reserved", "category", "cmptlevel", "filename", "version"}));
    EXPECT_EQ(r.columnSets[0][0].type, SqlType::NVarChar);
    EXPECT_EQ(r.columnSets[0][0].maxBytes, 256);
    EXPECT_EQ(r.columnSets[0][1].type, SqlType::SmallInt);
    EXPECT_EQ(r.columnSets[0][9].type, SqlType::TinyInt);
    ASSERT_EQ(r.rows.size(), 6u);
    std::vector<std::pair<std::string, int64_t>> rows;
    for (const auto& row : r.rows)
        rows.emplace_back(str(row[0]), num(row[1]));
    EXPECT_EQ(rows,
              (std::vector<std::pair<std::string, int64_t>>{
                  {"master", 1}, {"tempdb", 2}, {"model", 3}, {"msdb", 4}, {"Sales", 5}, {"Stock", 6}}));
    EXPECT_EQ(num(r.rows[4][9]), version() == ServerVersion::V2000 ? 80 : 90);
    EXPECT_EQ(str(r.rows[4][10]), path("Sales_DATA.MDF"));
    ASSERT_EQ(r.dones.size(), 1u);
    EXPECT_EQ(r.dones[0].status, kDoneCount);
    EXPECT_EQ(r.dones[0].count, 6u);
}

TEST_P(EngineTest, SysdatabasesWhereNameMatchesWithoutRegardToCase) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    const std::pair<std::string, uint64_t> cases[] = {
        {"SELECT * FROM sysdatabases WHERE name = 'sales'", 1},
        {"SELECT * FROM master..sysdatabases WHERE name = N'SALES'", 1},
        {"SELECT * FROM master.dbo.sysdatabases WHERE [name]='Sales'", 1},
        {"SELECT * FROM sysdatabases WHERE name = 'Sale'", 0},
        {"SELECT * FROM sysdatabases WHERE name = ''", 0},
    };
    for (const auto& [sql, count] : cases) {
        Recorded r = run(sql);
        ASSERT_EQ(r.dones.size(), 1u) << sql;
        EXPECT_EQ(r.dones[0].count, count) << sql;
        EXPECT_EQ(r.rows.size(), count) << sql;
    }
}

// A literal without its N is text of the server's code page: a name or path holding a character
// the code page lacks names something else, as on a real server.
TEST_P(EngineTest, APlainLiteralNamesWhatTheCodePageMakesOfIt) {
    Recorded texts = run("SELECT 'Vânzări', N'Vânzări', 'ș'");
    ASSERT_EQ(texts.rows.size(), 1u);
    EXPECT_EQ(str(texts.rows[0][0]), "Vânzari");
    EXPECT_EQ(str(texts.rows[0][1]), "Vânzări");
    EXPECT_EQ(str(texts.rows[0][2]), "?");

    ASSERT_FALSE(run("CREATE DATABASE [Vânzări] ON (NAME = [Vânzări_DATA], FILENAME = '" +
                     path("Vânzări_DATA.MDF") + "', SIZE = 1) LOG ON (NAME = N'Vânzări_LOG', FILENAME = N'" +
                     path("Vânzări_LOG.LDF") + "', SIZE = 1)")
                     .failed());
    EXPECT_TRUE(fs::exists(work.path() / "Vânzari_DATA.MDF"));
    EXPECT_FALSE(fs::exists(work.path() / "Vânzări_DATA.MDF"));
    EXPECT_TRUE(fs::exists(work.path() / "Vânzări_LOG.LDF"));
    EXPECT_EQ(run("SELECT * FROM sysdatabases WHERE name = 'Vânzări'").rows.size(), 0u);
    EXPECT_EQ(run("SELECT * FROM sysdatabases WHERE name = N'Vânzări'").rows.size(), 1u);

    ASSERT_TRUE(fs::create_directory(work.path() / "Ţări"));
    const std::string bak = path("Ţări/v.bak");
    ASSERT_FALSE(run("BACKUP DATABASE [Vânzări] TO DISK = N'" + bak + "' WITH INIT").failed());
    EXPECT_FALSE(run("RESTORE FILELISTONLY FROM DISK = N'" + bak + "'").failed());
    Recorded plain = run("RESTORE FILELISTONLY FROM DISK = '" + bak + "'");
    EXPECT_EQ(plain.numbers(), (std::vector<int>{3201, 3013}));
    EXPECT_NE(plain.text(3201).find(path("Tari/v.bak")), std::string::npos) << plain.text(3201);
}

TEST_P(EngineTest, CreateDatabaseMakesSparseFilesOfTheGivenSizes) {
    Recorded r = createLikeVelkora("Sales", 5);
    ASSERT_FALSE(r.failed()) << r.text(5133);
    EXPECT_EQ(fs::file_size(path("Sales_DATA.MDF")), 5u << 20);
    EXPECT_EQ(fs::file_size(path("Sales_LOG.LDF")), 1u << 20);
    if (version() == ServerVersion::V2000) {
        EXPECT_EQ(r.numbers(), (std::vector<int>{1805, 1805}));
        EXPECT_EQ(r.messages[0].text,
                  "The CREATE DATABASE process is allocating 5.00 MB on disk 'Sales_DATA'.");
    } else {
        EXPECT_TRUE(r.messages.empty());
    }
    Recorded units =
        run("CREATE DATABASE u ON (NAME = u1, FILENAME = '" + path("u.mdf") +
            "', SIZE = 2048KB, MAXSIZE = UNLIMITED, FILEGROWTH = 1MB) LOG ON (NAME = u2, FILENAME = '" +
            path("u.ldf") + "', SIZE = 1MB)");
    ASSERT_FALSE(units.failed());
    EXPECT_EQ(fs::file_size(path("u.mdf")), 2u << 20);
}

TEST_P(EngineTest, CreateDatabaseErrors) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    Recorded exists = createLikeVelkora("SALES");
    EXPECT_EQ(exists.numbers(), (std::vector<int>{1801}));
    EXPECT_TRUE(exists.failed());

    Recorded badPath =
        run("CREATE DATABASE x ON (NAME = x_DATA, FILENAME = 'D:\\Data\\x_DATA.MDF', SIZE = 1) "
            "LOG ON (NAME = 'x_LOG', FILENAME = 'D:\\Data\\x_LOG.LDF', SIZE = 1)");
    const bool v2000 = version() == ServerVersion::V2000;
    EXPECT_EQ(badPath.numbers(), (std::vector<int>{v2000 ? 5123 : 5133, 1802}));
    EXPECT_NE(badPath.messages[0].text.find("3(The system cannot find the path specified.)"),
              std::string::npos);
    EXPECT_FALSE(engine->hasDatabase("x"));

    // A log that cannot be created leaves no data file behind.
    Recorded halfBad = run("CREATE DATABASE y ON (NAME = y1, FILENAME = '" + path("y.mdf") +
                           "') LOG ON (NAME = y2, FILENAME = '" + path("missing/y.ldf") + "')");
    EXPECT_EQ(halfBad.numbers().back(), 1802);
    EXPECT_FALSE(fs::exists(path("y.mdf")));

    // Someone else's file is never overwritten.
    std::ofstream(path("taken.mdf")) << "precious";
    Recorded taken = run("CREATE DATABASE z ON (NAME = z1, FILENAME = '" + path("taken.mdf") + "')");
    EXPECT_EQ(taken.numbers(), (std::vector<int>{5170, 1802}));
    EXPECT_EQ(fs::file_size(path("taken.mdf")), 8u);

    Session pub{"guest", Role::Public, "master", 52};
    Recorded denied = run("CREATE DATABASE p", &pub);
    ASSERT_EQ(denied.numbers(), (std::vector<int>{262}));
    EXPECT_EQ(denied.messages[0].text, "CREATE DATABASE permission denied in database 'master'.");
    EXPECT_EQ(denied.messages[0].severity, 14);
}

TEST_P(EngineTest, CatalogueAndOptionsSurviveARestart) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    ASSERT_FALSE(run("EXEC sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'").failed());
    ASSERT_FALSE(run("DROP DATABASE [Sales]").failed());
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    ASSERT_FALSE(createLikeVelkora("It's ] odd").failed());
    ASSERT_FALSE(run("sp_dboption 'It''s ] odd', 'trunc. log on chkpt.', 'TRUE'").failed());
    engine.reset();
    start();
    EXPECT_EQ(engine->databaseNames(),
              (std::vector<std::string>{"master", "tempdb", "model", "msdb", "Sales", "It's ] odd"}));
    Recorded r = run("SELECT * FROM sysdatabases WHERE name = 'It''s ] odd'");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(num(r.rows[0][1]), 6);
    EXPECT_EQ(num(r.rows[0][4]) & 8, 8);
}

TEST_P(EngineTest, DbOptionSetsAndClearsTheTruncateBit) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    auto status = [&] { return num(run("SELECT * FROM sysdatabases WHERE name = 'Sales'").rows.at(0)[4]); };
    EXPECT_EQ(status() & 8, 0);
    Recorded on = run("EXECUTE sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'");
    EXPECT_EQ(on.returnStatuses, (std::vector<int32_t>{0}));
    ASSERT_EQ(on.dones.size(), 1u);
    EXPECT_EQ(on.dones[0].kind, DoneKind::DoneProc);
    EXPECT_EQ(status() & 8, 8);
    ASSERT_FALSE(run("sp_dboption N'sales', 'trunc.', 'false'").failed());
    EXPECT_EQ(status() & 8, 0);
    ASSERT_FALSE(run("EXEC master.dbo.sp_dboption @dbname = N'Sales', @optname = 'trunc. log on chkpt.', "
                     "@optvalue = 'on'")
                     .failed());
    EXPECT_EQ(status() & 8, 8);

    Recorded missing = run("EXEC sp_dboption 'Nope', 'trunc. log on chkpt.', 'TRUE'");
    EXPECT_EQ(missing.numbers(), (std::vector<int>{15010}));
    EXPECT_EQ(missing.returnStatuses, (std::vector<int32_t>{1}));
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(run("EXEC sp_dboption 'Sales', 'no such option', 'TRUE'").numbers(), (std::vector<int>{15011}));
}

TEST_P(EngineTest, ShrinkAnswersOneRowPerFileThenDbccCompleted) {
    engine->ensureDatabase("Sales", 4);
    for (const std::string sql : {"DBCC SHRINKDATABASE ([Sales], 10)", "dbcc shrinkdatabase (Sales, 10)",
                                  "DBCC SHRINKDATABASE ('sales', 10)"}) {
        Recorded r = run(sql);
        ASSERT_FALSE(r.failed()) << sql;
        ASSERT_EQ(r.columnSets.size(), 1u);
        EXPECT_EQ(r.columnSets[0][0].name, "DbId");
        EXPECT_EQ(r.columnSets[0][5].name, "EstimatedPages");
        ASSERT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(num(r.rows[0][0]), 5);
        EXPECT_EQ(num(r.rows[0][2]), 512); // 4 MB in 8 KB pages
        EXPECT_EQ(r.numbers(), (std::vector<int>{2528}));
    }
    Recorded missing = run("DBCC SHRINKDATABASE ([  ], 10)");
    EXPECT_EQ(missing.numbers(), (std::vector<int>{2520}));
    EXPECT_TRUE(missing.failed());
    Session pub{"guest", Role::Public, "master", 52};
    EXPECT_EQ(run("DBCC SHRINKDATABASE ([Sales], 10)", &pub).numbers(), (std::vector<int>{2571}));
}

TEST_P(EngineTest, DropRemovesTheDatabaseAndItsFiles) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    Recorded r = run("DROP DATABASE [Sales]");
    ASSERT_FALSE(r.failed());
    EXPECT_FALSE(engine->hasDatabase("Sales"));
    EXPECT_FALSE(fs::exists(path("Sales_DATA.MDF")));
    EXPECT_FALSE(fs::exists(path("Sales_LOG.LDF")));
    if (version() == ServerVersion::V2000) {
        EXPECT_EQ(r.numbers(), (std::vector<int>{3738, 3738}));
    }

    Recorded again = run("DROP DATABASE [Sales]");
    ASSERT_EQ(again.numbers(), (std::vector<int>{3701}));
    EXPECT_EQ(again.messages[0].severity, 11);
    EXPECT_TRUE(again.failed());
    EXPECT_EQ(run("DROP DATABASE master").numbers(), (std::vector<int>{3708}));
}

TEST_P(EngineTest, ADatabaseInUseCannotBeDroppedOrRestoredOver) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    ASSERT_FALSE(run("BACKUP DATABASE [Sales] TO DISK = N'" + path("s.bak") + "' WITH INIT").failed());

    engine->setDatabaseInUse("sales", true);
    EXPECT_EQ(run("DROP DATABASE [Sales]").numbers(), (std::vector<int>{3702}));
    EXPECT_EQ(run("RESTORE DATABASE [Sales] FROM DISK = N'" + path("s.bak") + "' WITH REPLACE").numbers(),
              (std::vector<int>{3101, 3013}));
    engine->setDatabaseInUse("Sales", false);

    // A session that logged in straight into the database holds it before its first batch.
    Session loggedIn{"sa", Role::Sysadmin, "Sales", 61};
    engine->beginSession(loggedIn);
    EXPECT_EQ(run("DROP DATABASE [Sales]").numbers(), (std::vector<int>{3702}));
    engine->endSession(loggedIn);

    // Another session inside the database holds it; the asking session does not.
    Session other{"sa", Role::Sysadmin, "master", 60};
    Recorded used = run("USE [Sales]", &other);
    EXPECT_EQ(used.numbers(), (std::vector<int>{5701}));
    EXPECT_EQ(used.databaseChanges, (std::vector<std::string>{"Sales"}));
    EXPECT_EQ(other.database, "Sales");
    EXPECT_EQ(run("DROP DATABASE [Sales]").numbers(), (std::vector<int>{3702}));
    // So does the session's own: a server restores or drops no database its asker is using.
    EXPECT_EQ(run("DROP DATABASE [Sales]", &other).numbers(), (std::vector<int>{3702}));
    EXPECT_EQ(
        run("RESTORE DATABASE [Sales] FROM DISK = N'" + path("s.bak") + "' WITH REPLACE", &other).numbers(),
        (std::vector<int>{3101, 3013}));
    engine->endSession(other);
    EXPECT_FALSE(run("DROP DATABASE [Sales]").failed());
}

TEST_P(EngineTest, BackupThenFilelistThenRestoreUnderANewName) {
    ASSERT_FALSE(createLikeVelkora("Sales", 2).failed());
    ASSERT_FALSE(run("sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'").failed());
    const std::string bak = path("Sales.bak");
    Recorded b = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak +
                     "' WITH INIT, NOUNLOAD, NAME = N'Sales backup', NOSKIP, STATS = 10, NOFORMAT");
    ASSERT_FALSE(b.failed()) << (b.messages.empty() ? "" : b.messages[0].text);
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i)
        expected.push_back(3211);
    expected.insert(expected.end(), {4035, 4035, 3014});
    EXPECT_EQ(b.numbers(), expected);
    EXPECT_EQ(b.messages[0].text, "10 percent processed.");
    EXPECT_EQ(b.messages[9].text, "100 percent processed.");
    EXPECT_EQ(b.messages[10].text, "Processed 256 pages for database 'Sales', file 'Sales_DATA' on file 1.");
    EXPECT_EQ(b.messages[12].text.rfind("BACKUP DATABASE successfully processed 264 pages in ", 0), 0u);
    EXPECT_GE(b.flushes, 10);

    BackupListing listing = listBackupSets(bak);
    ASSERT_EQ(listing.sets.size(), 1u);
    EXPECT_EQ(listing.sets[0].setName, "Sales backup");
    EXPECT_EQ(listing.sets[0].databaseName, "Sales");

    Recorded fl = run("RESTORE FILELISTONLY FROM DISK = '" + bak + "'");
    ASSERT_FALSE(fl.failed());
    ASSERT_EQ(fl.columnSets.size(), 1u);
    EXPECT_EQ(fl.columnSets[0].size(), version() == ServerVersion::V2000 ? 6u : 20u);
    ASSERT_EQ(fl.rows.size(), 2u);
    EXPECT_EQ(str(fl.rows[0][0]), "Sales_DATA");
    EXPECT_EQ(str(fl.rows[0][2]), "D");
    EXPECT_EQ(str(fl.rows[1][0]), "Sales_LOG");
    EXPECT_EQ(str(fl.rows[1][2]), "L");
    EXPECT_EQ(std::get<NumericValue>(fl.rows[0][4]).magnitude, 2u << 20);

    fs::create_directories(work.path() / "new");
    const std::string data = path("new/Copy_DATA.MDF"), log = path("new/Copy_LOG.LDF");
    Recorded rs = run("RESTORE DATABASE [Copy] FROM DISK = N'" + bak +
                      "' WITH RECOVERY, REPLACE, MOVE N'Sales_DATA' TO N'" + data +
                      "', MOVE N'Sales_LOG' TO N'" + log + "'");
    ASSERT_FALSE(rs.failed()) << (rs.messages.empty() ? "" : rs.messages[0].text);
    EXPECT_EQ(rs.numbers(), (std::vector<int>{4035, 4035, 3014}));
    EXPECT_EQ(fs::file_size(data), 2u << 20);
    Recorded row = run("SELECT * FROM sysdatabases WHERE name = 'Copy'");
    ASSERT_EQ(row.rows.size(), 1u);
    EXPECT_EQ(str(row.rows[0][10]), data);
    EXPECT_EQ(num(row.rows[0][4]) & 8, 8); // options travel with the backup

    // The copy's own backup keeps the logical names and the very same pages.
    const std::string bak2 = path("Copy.bak");
    ASSERT_FALSE(run("BACKUP DATABASE [Copy] TO DISK = N'" + bak2 + "' WITH INIT").failed());
    Recorded fl2 = run("RESTORE FILELISTONLY FROM DISK = N'" + bak2 + "'");
    EXPECT_EQ(str(fl2.rows[0][0]), "Sales_DATA");
    EXPECT_EQ(str(fl2.rows[0][1]), data);
}

TEST_P(EngineTest, RestoreOverTheProgramsFreshDatabaseReplacesIt) {
    engine->ensureDatabase("Source", 1);
    const std::string bak = path("src.bak");
    ASSERT_FALSE(run("BACKUP DATABASE Source TO DISK = '" + bak + "' WITH INIT").failed());
    ASSERT_FALSE(createLikeVelkora("Target").failed());
    const std::string restore = "RESTORE DATABASE [Target] FROM DISK = N'" + bak + "' WITH RECOVERY";
    const std::string moves = ", MOVE N'Source' TO N'" + path("Target_DATA.MDF") +
                              "', MOVE N'Source_log' TO N'" + path("Target_LOG.LDF") + "'";

    // Without REPLACE a database of another origin stays untouched.
    Recorded refused = run(restore + moves);
    EXPECT_EQ(refused.numbers(), (std::vector<int>{3154, 3013}));
    Recorded ok = run(restore + ", REPLACE" + moves);
    ASSERT_FALSE(ok.failed()) << ok.messages.at(0).text;
    Recorded fl = run("SELECT * FROM sysdatabases WHERE name = 'Target'");
    ASSERT_EQ(fl.rows.size(), 1u);
    EXPECT_EQ(num(fl.rows[0][1]), 6); // the replaced database's dbid
    EXPECT_EQ(engine->databaseNames().size(), 6u);
}

TEST_P(EngineTest, RestoringOverAnExistingDatabaseElsewhereRemovesItsOldFiles) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    const std::string bak = path("s.bak");
    ASSERT_FALSE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").failed());
    fs::create_directories(work.path() / "moved");
    Recorded r = run("RESTORE DATABASE [Sales] FROM DISK = N'" + bak +
                     "' WITH RECOVERY, REPLACE, MOVE N'Sales_DATA' TO N'" + path("moved/Sales_DATA.MDF") +
                     "', MOVE N'Sales_LOG' TO N'" + path("moved/Sales_LOG.LDF") + "'");
    ASSERT_FALSE(r.failed());
    EXPECT_FALSE(fs::exists(path("Sales_DATA.MDF")));
    EXPECT_FALSE(fs::exists(path("Sales_LOG.LDF")));
    EXPECT_TRUE(fs::exists(path("moved/Sales_DATA.MDF")));
    Recorded row = run("SELECT dbid, filename FROM sysdatabases WHERE name = 'Sales'");
    ASSERT_EQ(row.rows.size(), 1u);
    EXPECT_EQ(num(row.rows[0][0]), 5);
    EXPECT_EQ(str(row.rows[0][1]), path("moved/Sales_DATA.MDF"));
}

TEST_P(EngineTest, RestoreErrors) {
    engine->ensureDatabase("Source", 1);
    const std::string bak = path("src.bak");
    ASSERT_FALSE(run("BACKUP DATABASE Source TO DISK = '" + bak + "' WITH INIT").failed());
    const std::string head = "RESTORE DATABASE [T] FROM DISK = N'" + bak + "' WITH RECOVERY, REPLACE, ";
    const std::string goodLog = ", MOVE N'Source_log' TO N'" + path("T_LOG.LDF") + "'";

    Recorded empty = run(head + "MOVE N'' TO N'" + path("T_DATA.MDF") + "'" + goodLog);
    EXPECT_EQ(empty.numbers(), (std::vector<int>{3234, 3013}));
    EXPECT_EQ(empty.messages[0].text, "Logical file '' is not part of database 'T'. Use RESTORE FILELISTONLY "
                                      "to list the logical file names.");
    EXPECT_EQ(empty.messages[1].text, "RESTORE DATABASE is terminating abnormally.");

    Recorded badTarget = run(head + "MOVE N'Source' TO N'C:\\nowhere\\T_DATA.MDF'" + goodLog);
    const bool v2000 = version() == ServerVersion::V2000;
    EXPECT_EQ(badTarget.numbers(),
              v2000 ? (std::vector<int>{5105, 3156, 3013}) : (std::vector<int>{5133, 3156, 3119, 3013}));
    EXPECT_FALSE(engine->hasDatabase("T"));

    Recorded missing = run("RESTORE FILELISTONLY FROM DISK = N'" + path("none.bak") + "'");
    EXPECT_EQ(missing.numbers(), (std::vector<int>{3201, 3013}));
    EXPECT_EQ(missing.messages[1].text, "RESTORE FILELIST is terminating abnormally.");
    if (!v2000) {
        EXPECT_EQ(missing.messages[0].text,
                  "Cannot open backup device '" + path("none.bak") +
                      "'. Operating system error 2(The system cannot find the file specified.).");
    }

    ASSERT_EQ(::mkfifo(path("pipe.bak").c_str(), 0600), 0);
    EXPECT_EQ(run("RESTORE FILELISTONLY FROM DISK = N'" + path("pipe.bak") + "'").numbers(),
              (std::vector<int>{3241, 3013}));
    fs::remove(path("pipe.bak"));

    std::ofstream(path("junk.bak")) << "this is not a backup at all";
    EXPECT_EQ(run("RESTORE FILELISTONLY FROM DISK = N'" + path("junk.bak") + "'").numbers(),
              (std::vector<int>{3241, 3013}));
    EXPECT_EQ(run("RESTORE DATABASE [T] FROM DISK = N'" + path("junk.bak") + "' WITH REPLACE").numbers(),
              (std::vector<int>{3241, 3013}));

    // Refused before anything is written: neither a database nor a file is left behind.
    for (const auto& e : fs::directory_iterator(work.path()))
        EXPECT_EQ(e.path().filename().string().find("T_"), std::string::npos) << e.path();

    // Written in place, the backup would overwrite itself.
    const auto size = fs::file_size(bak);
    Recorded ontoItself = run(head + "MOVE N'Source' TO N'" + bak + "'" + goodLog);
    EXPECT_EQ(ontoItself.numbers(),
              v2000 ? (std::vector<int>{5105, 3156, 3013}) : (std::vector<int>{5133, 3156, 3119, 3013}));
    EXPECT_EQ(fs::file_size(bak), size);
    EXPECT_EQ(listBackupSets(bak).sets.size(), 1u);

    // As on a server reading a backup written without CHECKSUM, damage inside the pages goes unseen.
    {
        std::fstream f(bak, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(bak) / 2));
        f.put('\x5A').put('\xA5');
    }
    EXPECT_EQ(run(head + "MOVE N'Source' TO N'" + path("T_DATA.MDF") + "'" + goodLog).numbers(),
              (std::vector<int>{4035, 4035, 3014}));
}

// Backups to check and restore: a whole one, one cut short as a copy broken off is, and one whose
// end-of-set mark is damaged; the file list reads the same from all three.
class DamagedBackups : public EngineTest {
protected:
    std::string whole, cut, badEnd;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(createLikeVelkora("Sales", 2).failed());
        whole = path("Sales.bak");
        ASSERT_FALSE(run("BACKUP DATABASE [Sales] TO DISK = N'" + whole + "' WITH INIT").failed());
        cut = path("cut.bak");
        fs::copy_file(whole, cut);
        fs::resize_file(cut, fs::file_size(cut) - (1u << 20)); // truncate -s -1M
        badEnd = path("end.bak");
        fs::copy_file(whole, badEnd);
        std::fstream f(badEnd, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-8, std::ios::end);
        f.write("XXXXXXXX", 8);
    }

    Recorded restoreSales(const std::string& bak) {
        return run("RESTORE DATABASE [Sales] FROM DISK = N'" + bak +
                   "' WITH RECOVERY, REPLACE, MOVE N'Sales_DATA' TO N'" + path("Sales_DATA.MDF") +
                   "', MOVE N'Sales_LOG' TO N'" + path("Sales_LOG.LDF") + "'");
    }
    std::string readFailed(const std::string& bak) const {
        return version() == ServerVersion::V2000
                   ? "Read on '" + bak +
                         "' failed, status = 38. See the SQL Server error log for more details."
                   : "Read on \"" + bak + "\" failed: 38(Reached the end of the file.)";
    }
    int64_t status(const std::string& name) {
        Recorded r = run("SELECT status FROM sysdatabases WHERE name = " + literal(name));
        return r.rows.size() == 1 ? num(r.rows[0][0]) : -1;
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, DamagedBackups,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

TEST_P(DamagedBackups, VerifyOnlyReadsTheWholeSetAndFindsWhatAServerFinds) {
    const std::string valid =
        version() == ServerVersion::V2000 ? "The backup set is valid." : "The backup set on file 1 is valid.";
    Recorded ok = run("RESTORE VERIFYONLY FROM DISK = N'" + whole + "'");
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(ok.numbers(), (std::vector<int>{3262}));
    EXPECT_EQ(ok.messages.at(0).text, valid);
    EXPECT_EQ(ok.messages.at(0).severity, 10);
    EXPECT_EQ(
        run("RESTORE VERIFYONLY FROM DISK = N'" + whole + "' WITH FILE = 1, STATS = 50, NOUNLOAD").numbers(),
        (std::vector<int>{3211, 3211, 3262}));

    const std::string pages = path("pages.bak");
    fs::copy_file(whole, pages);
    {
        std::fstream f(pages, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(pages) / 2));
        f.put('\x5A').put('\xA5');
    }
    const std::string endCut = path("endcut.bak");
    fs::copy_file(whole, endCut);
    fs::resize_file(endCut, fs::file_size(endCut) - 4);
    std::ofstream(path("junk.bak")) << "this is not a backup at all";
    struct Case {
        const char* what;
        std::string file;
        std::vector<int> numbers;
        std::string firstText;
    };
    const std::vector<Case> cases = {
        {"cut short", cut, {3203, 3013}, readFailed(cut)},
        {"cut inside its end", endCut, {3203, 3013}, readFailed(endCut)},
        {"end-of-set mark damaged",
         badEnd,
         {3241, 3013},
         "The media family on device '" + badEnd +
             "' is incorrectly formed. SQL Server cannot process this media family."},
        {"no backup at all", path("junk.bak"), {3241, 3013}, ""},
        {"missing", path("none.bak"), {3201, 3013}, ""},
        {"damaged inside a page, written without CHECKSUM", pages, {3262}, valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r = run("RESTORE VERIFYONLY FROM DISK = N'" + c.file + "'");
        EXPECT_EQ(r.numbers(), c.numbers);
        if (!c.firstText.empty()) {
            EXPECT_EQ(r.messages.at(0).text, c.firstText);
        }
        if (c.numbers.back() == 3013) {
            EXPECT_EQ(r.messages.back().text, "VERIFY DATABASE is terminating abnormally.");
        }
    }
    EXPECT_EQ(run("RESTORE VERIFYONLY FROM DISK = N'" + whole + "' WITH FILE = 2").numbers(),
              (std::vector<int>{4038, 3013}));

    // Only the header is read to list the files, as a server lists them.
    for (const std::string& bak : {cut, badEnd}) {
        Recorded fl = run("RESTORE FILELISTONLY FROM DISK = N'" + bak + "'");
        EXPECT_FALSE(fl.failed()) << bak;
        EXPECT_EQ(fl.rows.size(), 2u) << bak;
    }
    // A set after one cut short could never be read: only INIT may write there.
    EXPECT_EQ(run("BACKUP DATABASE [Sales] TO DISK = N'" + cut + "' WITH NOINIT").numbers(),
              (std::vector<int>{3241, 3013}));
    EXPECT_TRUE(engine->hasDatabase("Sales"));
    EXPECT_EQ(status("Sales") & kStatusLoading, 0);
}

TEST_P(DamagedBackups, ARestoreThatFailsOnceWritingLeavesTheDatabaseInTheMiddleOfARestore) {
    for (const std::string& bak : {cut, badEnd}) {
        SCOPED_TRACE(bak);
        Recorded failed = restoreSales(bak);
        EXPECT_EQ(failed.numbers(), (std::vector<int>{bak == cut ? 3203 : 3241, 3013}));
        EXPECT_EQ(failed.messages.back().text, "RESTORE DATABASE is terminating abnormally.");

        // Still listed, marked loading, of use to nothing.
        EXPECT_TRUE(engine->hasDatabase("Sales"));
        EXPECT_EQ(status("Sales") & kStatusLoading, kStatusLoading);
        start(); // and so after a restart of the server
        Recorded use = run("USE [Sales]");
        EXPECT_EQ(use.numbers(), (std::vector<int>{927}));
        EXPECT_EQ(use.messages.at(0).text,
                  "Database 'Sales' cannot be opened. It is in the middle of a restore.");
        EXPECT_EQ(use.messages.at(0).severity, 14);
        EXPECT_EQ(sa.database, "master");
        EXPECT_EQ(run("DBCC SHRINKDATABASE ([Sales], 10)").numbers(), (std::vector<int>{927}));
        EXPECT_EQ(run("EXEC sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'").numbers(),
                  (std::vector<int>{927}));
        EXPECT_EQ(run("BACKUP DATABASE [Sales] TO DISK = N'" + path("again.bak") + "' WITH INIT").numbers(),
                  (std::vector<int>{927, 3013}));
        EXPECT_FALSE(fs::exists(path("again.bak")));
        EXPECT_EQ(run("CREATE DATABASE [Sales]").numbers(), (std::vector<int>{1801}));

        // A restore that succeeds brings it back.
        Recorded back = restoreSales(whole);
        EXPECT_FALSE(back.failed()) << back.messages.at(0).text;
        EXPECT_EQ(status("Sales") & kStatusLoading, 0);
        EXPECT_EQ(run("USE [Sales]").numbers(), (std::vector<int>{5701}));
        ASSERT_FALSE(run("USE [master]").failed());
    }

    // One that is dropped goes with its files; so does a new database a failed restore left.
    ASSERT_EQ(restoreSales(cut).numbers().back(), 3013);
    Recorded fresh = run("RESTORE DATABASE [Fresh] FROM DISK = N'" + cut + "' WITH MOVE N'Sales_DATA' TO N'" +
                         path("Fresh_DATA.MDF") + "', MOVE N'Sales_LOG' TO N'" + path("Fresh_LOG.LDF") + "'");
    EXPECT_EQ(fresh.numbers(), (std::vector<int>{3203, 3013}));
    EXPECT_EQ(run("USE [Fresh]").numbers(), (std::vector<int>{927}));
    for (const char* name : {"Sales", "Fresh"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(run("DROP DATABASE " + bracketed(name)).failed());
        EXPECT_FALSE(engine->hasDatabase(name));
        EXPECT_FALSE(fs::exists(path(std::string(name) + "_DATA.MDF")));
        EXPECT_FALSE(fs::exists(path(std::string(name) + "_LOG.LDF")));
    }
}

// An attention stops a restore as a failure does: once it has begun writing, the database it
// replaces stays in the middle of a restore.
TEST_P(DamagedBackups, AnAttentionOnceWritingLeavesTheDatabaseInTheMiddleOfARestore) {
    RecordingSink sink;
    sink.cancelWhen = [&] { return sink.r.messages.size() >= 3; };
    engine->executeBatch(sa, "RESTORE DATABASE [Sales] FROM DISK = N'" + whole + "' WITH REPLACE, STATS = 10",
                         sink);
    EXPECT_EQ(sink.r.numbers(), (std::vector<int>{3211, 3211, 3211}));

    EXPECT_EQ(status("Sales") & kStatusLoading, kStatusLoading);
    EXPECT_EQ(run("USE [Sales]").numbers(), (std::vector<int>{927}));
    EXPECT_FALSE(restoreSales(whole).failed());
    EXPECT_EQ(run("USE [Sales]").numbers(), (std::vector<int>{5701}));
    ASSERT_FALSE(run("USE [master]").failed());
}

TEST_P(DamagedBackups, AFailureFoundBeforeWritingLeavesTheDatabaseAsItWas) {
    const auto data = fs::file_size(path("Sales_DATA.MDF"));
    std::ofstream(path("junk.bak")) << "this is not a backup at all";
    const std::string moved = "RESTORE DATABASE [Sales] FROM DISK = N'" + whole +
                              "' WITH REPLACE, MOVE N'Sales_DATA' TO N'" + path("gone/Sales_DATA.MDF") + "'";
    for (const std::string& sql :
         {"RESTORE DATABASE [Sales] FROM DISK = N'" + path("none.bak") + "' WITH REPLACE",
          "RESTORE DATABASE [Sales] FROM DISK = N'" + path("junk.bak") + "' WITH REPLACE", moved}) {
        SCOPED_TRACE(sql);
        EXPECT_TRUE(run(sql).failed());
        EXPECT_EQ(status("Sales") & kStatusLoading, 0);
        EXPECT_EQ(run("USE [Sales]").numbers(), (std::vector<int>{5701}));
        ASSERT_FALSE(run("USE [master]").failed());
        EXPECT_EQ(fs::file_size(path("Sales_DATA.MDF")), data);
    }
}

TEST_P(EngineTest, BackupErrorsLeaveNoFileBehind) {
    engine->ensureDatabase("Sales", 1);
    const bool v2000 = version() == ServerVersion::V2000;
    Recorded noFolder = run("BACKUP DATABASE [Sales] TO DISK = N'" + path("missing/x.bak") + "' WITH INIT");
    EXPECT_EQ(noFolder.numbers(), (std::vector<int>{3201, 3013}));
    if (!v2000) {
        EXPECT_NE(noFolder.messages[0].text.find("3(The system cannot find the path specified.)"),
                  std::string::npos);
    }
    EXPECT_EQ(noFolder.messages[1].text, "BACKUP DATABASE is terminating abnormally.");

    if (::geteuid() != 0) {
        fs::create_directories(work.path() / "ro");
        fs::permissions(work.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        Recorded denied = run("BACKUP DATABASE [Sales] TO DISK = N'" + path("ro/x.bak") + "' WITH INIT");
        EXPECT_EQ(denied.numbers(), (std::vector<int>{3201, 3013}));
        if (!v2000) {
            EXPECT_NE(denied.messages[0].text.find("5(Access is denied.)"), std::string::npos);
        }
    }

    // A full disk in the middle keeps the earlier backup whole.
    const std::string bak = path("keep.bak");
    ASSERT_FALSE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").failed());
    auto before = fs::file_size(bak);
    engine->setBackupDiskFull(true);
    Recorded full = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT, STATS = 10");
    ASSERT_EQ(full.numbers().back(), 3013);
    EXPECT_EQ(full.text(3202), "Write on '" + bak + "' failed: 112(There is not enough space on the disk.)");
    EXPECT_EQ(fs::file_size(bak), before);
    EXPECT_EQ(listBackupSets(bak).sets.size(), 1u);
    // keep.bak, and the read-only folder that only an ordinary user meets (for both versions).
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()),
              ::geteuid() == 0 ? 1 : 2);

    Recorded none = run("BACKUP DATABASE [Nope] TO DISK = N'" + bak + "'");
    EXPECT_EQ(none.numbers(), (std::vector<int>{911, 3013}));
    Session pub{"guest", Role::Public, "master", 52};
    engine->setBackupDiskFull(false);
    Recorded denied = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "'", &pub);
    EXPECT_EQ(denied.numbers(), (std::vector<int>{262, 3013}));
    EXPECT_EQ(denied.messages[0].text, "BACKUP DATABASE permission denied in database 'Sales'.");
}

TEST_P(EngineTest, NoinitAppendsASetAndInitStartsOver) {
    engine->ensureDatabase("A", 1);
    engine->ensureDatabase("B", 1);
    const std::string bak = path("sets.bak");
    ASSERT_FALSE(run("BACKUP DATABASE A TO DISK = '" + bak + "' WITH INIT, NAME = 'first'").failed());
    ASSERT_FALSE(run("BACKUP DATABASE B TO DISK = '" + bak + "' WITH NOINIT, NAME = 'second'").failed());
    BackupListing two = listBackupSets(bak);
    ASSERT_EQ(two.sets.size(), 2u);
    EXPECT_EQ(two.sets[1].setName, "second");
    EXPECT_EQ(str(run("RESTORE FILELISTONLY FROM DISK = '" + bak + "' WITH FILE = 2").rows.at(0)[0]), "B");
    ASSERT_FALSE(run("BACKUP DATABASE B TO DISK = '" + bak + "' WITH INIT").failed());
    EXPECT_EQ(listBackupSets(bak).sets.size(), 1u);
}

TEST_P(EngineTest, AnUnmovedFileGoesBackToThePlaceRecordedInTheBackup) {
    ASSERT_FALSE(run("CREATE DATABASE Two ON (NAME = one, FILENAME = '" + path("one.mdf") +
                     "'), (NAME = two, FILENAME = '" + path("two.ndf") +
                     "') LOG ON (NAME = two_log, FILENAME = '" + path("two.ldf") + "')")
                     .failed());
    const std::string bak = path("two.bak");
    ASSERT_FALSE(run("BACKUP DATABASE Two TO DISK = '" + bak + "' WITH INIT").failed());
    const std::string restore = "RESTORE DATABASE Copy FROM DISK = '" + bak +
                                "' WITH REPLACE, MOVE 'two' TO '" + path("copy.ndf") +
                                "', MOVE 'two_log' TO '" + path("copy.ldf") + "'";
    // While the source lives, its file cannot be taken over.
    Recorded taken = run(restore);
    EXPECT_EQ(taken.numbers().front(), 1834);
    EXPECT_EQ(taken.numbers().back(), 3013);
    EXPECT_TRUE(fs::exists(path("one.mdf")));
    ASSERT_FALSE(run("DROP DATABASE Two").failed());
    ASSERT_FALSE(run(restore).failed());
    Recorded fl = run("SELECT filename FROM sysdatabases WHERE name = 'Copy'");
    EXPECT_EQ(str(fl.rows.at(0)[0]), path("one.mdf"));
    EXPECT_TRUE(fs::exists(path("copy.ndf")));
}

TEST_P(EngineTest, ABackupNeverOverwritesADatabaseFileOrAFileThatIsNoBackup) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    Recorded onData = run("BACKUP DATABASE Sales TO DISK = '" + path("Sales_DATA.MDF") + "' WITH INIT");
    EXPECT_EQ(onData.numbers(), (std::vector<int>{3201, 3013}));
    EXPECT_EQ(fs::file_size(path("Sales_DATA.MDF")), 1u << 20);
    std::ofstream(path("notes.txt")) << "keep me";
    EXPECT_EQ(run("BACKUP DATABASE Sales TO DISK = '" + path("notes.txt") + "' WITH NOINIT").numbers(),
              (std::vector<int>{3241, 3013}));
    EXPECT_EQ(fs::file_size(path("notes.txt")), 7u);
}

// A target that is no regular file cannot hold a database file: refused at once, without waiting for
// a reader of a FIFO, and without writing into a device.
TEST_P(EngineTest, ARestoreTargetThatIsNoRegularFileIsRefusedWithoutBlocking) {
    HangDetector watchdog(std::chrono::seconds(10), "a restore onto a FIFO or a device");
    engine->ensureDatabase("Source", 1);
    const std::string bak = path("src.bak");
    ASSERT_FALSE(run("BACKUP DATABASE Source TO DISK = '" + bak + "' WITH INIT").failed());
    ASSERT_EQ(::mkfifo(path("pipe.mdf").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", path("null.mdf"));
    const bool v2000 = version() == ServerVersion::V2000;
    for (const std::string& target : {path("pipe.mdf"), path("null.mdf")}) {
        SCOPED_TRACE(target);
        Recorded r =
            run("RESTORE DATABASE [T] FROM DISK = N'" + bak + "' WITH REPLACE, MOVE N'Source' TO N'" +
                target + "', MOVE N'Source_log' TO N'" + path("T_LOG.LDF") + "'");
        EXPECT_EQ(r.numbers(),
                  v2000 ? (std::vector<int>{5105, 3156, 3013}) : (std::vector<int>{5133, 3156, 3119, 3013}));
        if (!v2000) {
            EXPECT_EQ(r.text(5133), "Directory lookup for the file \"" + target +
                                        "\" failed with the operating system error 5(Access is denied.).");
        }
        EXPECT_FALSE(engine->hasDatabase("T"));
        EXPECT_FALSE(fs::exists(path("T_LOG.LDF")));
    }
    EXPECT_TRUE(fs::is_fifo(path("pipe.mdf")));
}

// A backup file's name may be as long as the folder takes: the temporary file beside it must fit too.
TEST_P(EngineTest, ABackupFileNameOfUpTo255BytesIsWritten) {
    engine->ensureDatabase("Sales", 1);
    for (const size_t length : {244u, 250u, 255u}) {
        const std::string bak = path(std::string(length - 4, 'b') + ".bak");
        Recorded r = run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT");
        EXPECT_FALSE(r.failed()) << length << ": " << (r.messages.empty() ? "" : r.messages[0].text);
        EXPECT_EQ(listBackupSets(bak).sets.size(), 1u) << length;
        fs::remove(bak);
    }
    EXPECT_TRUE(fs::is_empty(work.path())) << "a temporary file was left behind";
}

// A device that is a link is written where the link leads, as a server opening the path would; the
// link stays. One that leads to a database's file is refused as that file itself is.
TEST_P(EngineTest, ABackupDeviceThatIsALinkIsWrittenThroughToItsTarget) {
    ASSERT_FALSE(createLikeVelkora("Sales").failed());
    fs::create_directories(work.path() / "kept");
    fs::create_symlink("kept/Sales.bak", path("latest.bak")); // its target not there yet
    fs::create_symlink("latest.bak", path("chain.bak"));
    fs::create_symlink("Sales_DATA.MDF", path("data.bak"));
    for (const std::string& device : {path("latest.bak"), path("chain.bak")}) {
        SCOPED_TRACE(device);
        ASSERT_FALSE(run("BACKUP DATABASE Sales TO DISK = '" + device + "' WITH INIT").failed());
        EXPECT_TRUE(fs::is_symlink(device));
        EXPECT_EQ(listBackupSets(path("kept/Sales.bak")).sets.size(), 1u);
    }
    EXPECT_FALSE(run("BACKUP DATABASE Sales TO DISK = '" + path("chain.bak") + "' WITH NOINIT").failed());
    EXPECT_EQ(listBackupSets(path("kept/Sales.bak")).sets.size(), 2u);

    EXPECT_EQ(run("BACKUP DATABASE Sales TO DISK = '" + path("data.bak") + "' WITH INIT").numbers(),
              (std::vector<int>{3201, 3013}));
    EXPECT_TRUE(fs::is_symlink(path("data.bak")));
    EXPECT_EQ(fs::file_size(path("Sales_DATA.MDF")), 1u << 20);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(work.path() / "kept"))
        kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"Sales.bak"});
}

TEST_P(EngineTest, CancelledBackupStopsAndLeavesNoFile) {
    engine->ensureDatabase("Big", 8);
    RecordingSink sink;
    int polls = 0;
    sink.cancelWhen = [&] { return sink.r.messages.size() >= 3 && ++polls > 0; };
    engine->executeBatch(
        sa, "BACKUP DATABASE Big TO DISK = '" + path("big.bak") + "' WITH INIT, STATS = 10; SELECT 1", sink);
    EXPECT_EQ(sink.r.numbers(), (std::vector<int>{3211, 3211, 3211}));
    EXPECT_TRUE(sink.r.rows.empty()); // the rest of the batch did not run
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_P(EngineTest, ChatterAfterLogin) {
    Recorded set =
        run("set textsize 2147483647\nset quoted_identifier on\nSET ANSI_NULLS, ANSI_WARNINGS ON;\n"
            "SET TRANSACTION ISOLATION LEVEL READ COMMITTED\nset lock_timeout -1\nset dateformat mdy");
    EXPECT_FALSE(set.failed());
    EXPECT_EQ(set.dones.size(), 6u);
    // What the Node driver sends after its login.
    Recorded node = run(
        "set textsize 2147483647\nset quoted_identifier on\nset arithabort off\nset numeric_roundabort off\n"
        "set ansi_warnings on\nset ansi_padding on\nset ansi_nulls on\nset concat_null_yields_null on\n"
        "set cursor_close_on_commit off\nset implicit_transactions off\nset language us_english\n"
        "set dateformat mdy\nset datefirst 7\nset transaction isolation level read committed");
    EXPECT_FALSE(node.failed());
    EXPECT_EQ(node.dones.size(), 14u);

    Recorded v = run("SELECT @@VERSION");
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(str(v.rows[0][0])
                  .rfind(version() == ServerVersion::V2000 ? "Microsoft SQL Server  2000 - 8.00.2039"
                                                           : "Microsoft SQL Server 2005 - 9.00.5000",
                         0),
              0u);
    Recorded spid = run("select @@spid as spid, 1, N'x'");
    ASSERT_EQ(spid.rows.size(), 1u);
    EXPECT_EQ(num(spid.rows[0][0]), 51);
    EXPECT_EQ(spid.columnSets[0][0].name, "spid");
    EXPECT_EQ(num(spid.rows[0][1]), 1);

    Recorded use = run("USE [Nope]");
    EXPECT_EQ(use.numbers(), (std::vector<int>{911}));
    EXPECT_EQ(sa.database, "master");
    EXPECT_EQ(run("use master").numbers(), (std::vector<int>{5701}));
    EXPECT_FALSE(run("BEGIN TRAN; COMMIT TRAN").failed());
    EXPECT_EQ(run("ROLLBACK").numbers(), (std::vector<int>{3903}));

    // How clients end a transaction that may not be open, and start the next one.
    EXPECT_FALSE(run("IF @@TRANCOUNT > 0 COMMIT BEGIN TRANSACTION").failed());
    EXPECT_EQ(sa.tranCount, 1);
    EXPECT_FALSE(run("IF @@TRANCOUNT > 0 ROLLBACK").failed());
    EXPECT_EQ(sa.tranCount, 0);
    EXPECT_TRUE(run("IF @@TRANCOUNT > 1 COMMIT").failed());
}

TEST_P(EngineTest, TheValuesDriversAskAtConnectionStartAreThoseOfTheVersion) {
    const bool v2000 = version() == ServerVersion::V2000;
    struct Asked {
        const char* expression;
        SqlType type;
        Value value;
    };
    const Asked asked[] = {
        {"@@MAX_PRECISION", SqlType::TinyInt, int64_t{38}},
        {"@@microsoftversion", SqlType::Int, v2000 ? int64_t{134219767} : int64_t{150999944}},
        {"@@SERVERNAME", SqlType::NVarChar, std::string("VELKORA-EMU")},
        {"@@SERVICENAME", SqlType::NVarChar, std::string("MSSQLSERVER")},
        {"@@LANGID", SqlType::SmallInt, int64_t{0}},
        {"@@TEXTSIZE", SqlType::Int, int64_t{4096}},
        {"@@DATEFIRST", SqlType::TinyInt, int64_t{7}},
        {"@@LOCK_TIMEOUT", SqlType::Int, int64_t{-1}},
        {"@@MAX_CONNECTIONS", SqlType::Int, int64_t{32767}},
        {"@@IDENTITY", SqlType::Numeric, Value{}},
        {"SERVERPROPERTY('ProductVersion')", SqlType::Variant,
         VariantValue{std::string(v2000 ? "8.00.2039" : "9.00.5000.00")}},
        {"SERVERPROPERTY('productlevel')", SqlType::Variant, VariantValue{std::string("SP4")}},
        {"SERVERPROPERTY('Edition')", SqlType::Variant, VariantValue{std::string("Standard Edition")}},
        {"SERVERPROPERTY('EngineEdition')", SqlType::Variant, VariantValue{int64_t{2}}},
        {"SERVERPROPERTY('Collation')", SqlType::Variant,
         VariantValue{std::string("SQL_Latin1_General_CP1_CI_AS")}},
        {"SERVERPROPERTY('InstanceName')", SqlType::Variant, Value{}},
        // Added in 2005: 2000 knows no such property and gives NULL, as for any unknown name.
        {"SERVERPROPERTY('SqlCharSetName')", SqlType::Variant,
         v2000 ? Value{} : Value{VariantValue{std::string("iso_1")}}},
        {"SERVERPROPERTY('NoSuchProperty')", SqlType::Variant, Value{}},
        {"SUSER_SNAME()", SqlType::NVarChar, std::string("sa")},
        {"SYSTEM_USER", SqlType::NVarChar, std::string("sa")},
    };
    for (const auto& a : asked) {
        Recorded r = run(std::string("SELECT ") + a.expression);
        ASSERT_FALSE(r.failed()) << a.expression;
        ASSERT_EQ(r.rows.size(), 1u) << a.expression;
        EXPECT_EQ(r.columnSets.at(0).at(0).type, a.type) << a.expression;
        EXPECT_TRUE(r.columnSets[0][0].name.empty()) << a.expression; // an expression has no name
        const Value& v = r.rows[0][0];
        if (const auto* x = std::get_if<VariantValue>(&a.value)) {
            ASSERT_TRUE(std::holds_alternative<VariantValue>(v)) << a.expression;
            EXPECT_EQ(std::get<VariantValue>(v).value, x->value) << a.expression;
        } else {
            EXPECT_EQ(v, a.value) << a.expression;
        }
    }

    Recorded unknown = run("SELECT @@VERSION, @@NO_SUCH_NAME");
    ASSERT_EQ(unknown.messages.size(), 1u);
    EXPECT_EQ(unknown.messages[0].number, 137);
    EXPECT_EQ(unknown.messages[0].severity, 15);
    EXPECT_EQ(unknown.messages[0].text, v2000 ? "Must declare the variable '@@NO_SUCH_NAME'."
                                              : "Must declare the scalar variable \"@@NO_SUCH_NAME\".");
    EXPECT_TRUE(unknown.failed());
    EXPECT_TRUE(unknown.columnSets.empty());
    EXPECT_EQ(run("SELECT @undeclared").numbers(), (std::vector<int>{137}));

    // What the session changed, and what the statement before left.
    EXPECT_FALSE(run("SET TEXTSIZE 2147483647").failed());
    EXPECT_EQ(num(run("SELECT @@TEXTSIZE").rows.at(0).at(0)), 2147483647);
    run("DROP DATABASE [Nope]");
    EXPECT_EQ(num(run("SELECT @@ERROR").rows.at(0).at(0)), 3701);
    EXPECT_EQ(num(run("SELECT @@ERROR").rows.at(0).at(0)), 0);
    run("SELECT * FROM sysdatabases");
    EXPECT_EQ(num(run("SELECT @@ROWCOUNT").rows.at(0).at(0)), 4);
}

TEST_P(EngineTest, ExecuteSqlInABatchRunsTheStatementWithItsParameters) {
    engine->ensureDatabase("Sales", 1);
    Recorded r = run("EXEC sp_executesql N'SELECT * FROM sysdatabases WHERE name = @name', N'@name sysname', "
                     "@name = N'Sales'");
    ASSERT_FALSE(r.failed());
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(str(r.rows[0][0]), "Sales");
    ASSERT_EQ(r.dones.size(), 2u);
    EXPECT_EQ(r.dones[0].kind, DoneKind::DoneInProc);
    EXPECT_EQ(r.dones[1].kind, DoneKind::DoneProc);
    EXPECT_EQ(r.returnStatuses, (std::vector<int32_t>{0}));
}

TEST_P(EngineTest, SyntaxErrorsNameTheTokenAndRunNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT * FROM sysdatabases WHERE", "WHERE"},
        {"SELECT FROM sysdatabases", "FROM"},
        {"USE", "USE"},
        {"SELECT * FROM sysdatabases; frobnicate", "frobnicate"},
        {"DROP TABLE x", "TABLE"},
        {"BACKUP DATABASE [x] TO DISK = N'a' WITH SPEED", "SPEED"},
        {"CREATE DATABASE x ON (NAME = a)", ")"},
        {"SELECT * FROM sysobjects", "sysobjects"},
    };
    for (const auto& [sql, token] : cases) {
        Recorded r = run(sql);
        ASSERT_EQ(r.messages.size(), 1u) << sql;
        EXPECT_EQ(r.messages[0].number, 102) << sql;
        EXPECT_EQ(r.messages[0].severity, 15) << sql;
        EXPECT_EQ(r.messages[0].text, "Incorrect syntax near '" + token + "'.") << sql;
        EXPECT_TRUE(r.rows.empty()) << sql;
        EXPECT_TRUE(r.failed()) << sql;
    }
    EXPECT_EQ(run("SELECT * FROM sysdatabases WHERE name = 'open").numbers(), (std::vector<int>{105, 102}));
    // Messages carry the line of the batch where their statement starts, or where the token they
    // name stands; the line break that ends a batch is no line of its own.
    const std::pair<const char*, int32_t> lines[] = {
        {"SET NOCOUNT ON\n\nSELECT * FROM\n  sysobjects", 4},
        {"SELECT 1\n\nDROP DATABASE [Nope]", 3},
        {"SELECT * FROM sysdatabases WHERE\n", 1},
        {"SELECT * FROM sysdatabases WHERE\r\n\r\n", 1},
        {"SELECT *\nFROM sysdatabases WHERE\n", 2},
        {"DROP DATABASE []\n", 1},
        {"SELECT 'open\n", 1},
        {"SELECT 1 /* open\n", 1},
        {"DROP DATABASE [Nope]\n", 1},
    };
    for (const auto& [sql, line] : lines) {
        Recorded r = run(sql);
        ASSERT_FALSE(r.messages.empty()) << sql;
        for (const auto& m : r.messages)
            EXPECT_EQ(m.line, line) << sql;
    }
    EXPECT_EQ(run("DROP DATABASE []").numbers(), (std::vector<int>{1038}));
    EXPECT_EQ(run("EXEC sp_who").numbers(), (std::vector<int>{2812}));
    EXPECT_EQ(run("DBCC CHECKDB").numbers(), (std::vector<int>{2526}));
    EXPECT_EQ(run("SET FANCY_MODE ON").numbers(), (std::vector<int>{195}));
    EXPECT_FALSE(run("SET STATISTICS IO OFF; SET IDENTITY_INSERT dbo.[t] OFF").failed());
}

TEST(EngineVersions, DbOptionIsGoneIn2012) {
    TempDir state;
    Engine engine(EngineConfig{state.path(), ServerVersion::V2012});
    engine.ensureDatabase("Sales", 1);
    Session sa;
    RecordingSink sink;
    engine.executeBatch(sa, "EXEC sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'", sink);
    ASSERT_EQ(sink.r.messages.size(), 1u);
    EXPECT_EQ(sink.r.messages[0].number, 2812);
    EXPECT_EQ(sink.r.messages[0].text, "Could not find stored procedure 'sp_dboption'.");
    EXPECT_EQ(sink.r.messages[0].severity, 16);
}

TEST(EngineVersions, From2005OnAValidSetIsNamedByItsNumber) {
    TempDir state, work;
    Engine engine(EngineConfig{state.path(), ServerVersion::V2012});
    engine.ensureDatabase("Sales", 1);
    const std::string bak = (work.path() / "Sales.bak").string();
    Session sa;
    RecordingSink backup, verify;
    engine.executeBatch(sa, "BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT", backup);
    engine.executeBatch(sa, "RESTORE VERIFYONLY FROM DISK = N'" + bak + "'", verify);
    ASSERT_EQ(verify.r.messages.size(), 1u);
    EXPECT_EQ(verify.r.messages[0].number, 3262);
    EXPECT_EQ(verify.r.messages[0].text, "The backup set on file 1 is valid.");
}

TEST(EngineParser, SurvivesArbitraryInput) {
    // Random and truncated batches must neither crash nor hang the parser.
    std::mt19937 rng(7);
    const std::string pieces[] = {"SELECT",     " * ", "FROM",     "[a]]b]",  "'x''y'",
                                  "N'",         "(",   ")",        ",",       "=",
                                  "--c\n",      "/*",  "*/",       "RESTORE", "DATABASE",
                                  "MOVE",       "TO",  "WITH",     "DBCC",    "SHRINKDATABASE",
                                  "VERIFYONLY", "10",  "%",        "EXEC",    "@@VERSION",
                                  ";",          "\"q", "\xC3\xA9", "\0"};
    for (int i = 0; i < 3000; ++i) {
        std::string batch;
        int n = static_cast<int>(rng() % 20);
        for (int k = 0; k < n; ++k)
            batch += pieces[rng() % std::size(pieces)];
        parseBatchOnly(batch);
    }
    EXPECT_TRUE(parseBatchOnly("RESTORE DATABASE [a]]b] FROM DISK = N'c:\\x''y.bak' WITH RECOVERY, REPLACE, "
                               "MOVE N'a' TO N'b', MOVE N'c' TO N'd';"));
    EXPECT_FALSE(parseBatchOnly("RESTORE DATABASE [a FROM"));
}

TEST(EngineConcurrency, ParallelSessionsKeepTheCatalogueWhole) {
    TempDir state, work;
    Engine engine(EngineConfig{state.path(), ServerVersion::V2005});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Session s{"sa", Role::Sysadmin, "master", 60 + t};
            for (int i = 0; i < 5; ++i) {
                std::string name = "db" + std::to_string(t) + "_" + std::to_string(i);
                RecordingSink sink;
                engine.executeBatch(s,
                                    "CREATE DATABASE [" + name + "] ON (NAME = a, FILENAME = '" +
                                        (work.path() / (name + ".mdf")).string() +
                                        "') LOG ON (NAME = b, FILENAME = '" +
                                        (work.path() / (name + ".ldf")).string() + "')",
                                    sink);
                if (sink.r.failed())
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(engine.databaseNames().size(), 44u);
    Engine reopened(EngineConfig{state.path(), ServerVersion::V2005});
    EXPECT_EQ(reopened.databaseNames().size(), 44u);
}

} // namespace
} // namespace sqlemu

// What differs from one version to the next in the answers to Velkora's statements: what a server
// says of itself, the model database a new one must hold a copy of, the recovery model that
// replaced sp_dboption, and the backup's file list. Through FreeTDS db-lib, as 2000 to 2022 answer.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// The cast gives db-lib plain text to read, since SERVERPROPERTY returns a sql_variant. With no
// alias in the SELECT, the result column also comes back without a name, which the version test
// checks.
constexpr const char* kVersionQuery = "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))";
// Database 3 is model and file 1 is its primary data file. The size comes back in 8 KB pages, so
// 128 of them make a megabyte. On 2000 the view does not exist and the query fails with error 208.
constexpr const char* kModelQuery =
    "SELECT size FROM master.sys.master_files WHERE database_id = 3 AND file_id = 1";

// What each version says of itself, and what it asks of a new database.
struct VersionFacts {
    ServerVersion version;
    const char* productVersion;
    const char* versionStart; // how @@VERSION begins
    // Kept as text because it is compared with the string that single() returns. The empty string
    // also picks the branch that expects error 208.
    const char* modelPages;   // model's data file in 8 KB pages; empty: no sys.master_files
    // Where modelPages is given, this is that count rounded up to whole megabytes: 264 / 128 is
    // 2.06, so 2012 needs 3, while 1024 / 128 is exactly 8.
    int smallestDataMb;       // the smallest SIZE its CREATE DATABASE takes
    const char* cmptlevel;    // of a new database
    // The count is compared exactly and lastFileListColumn must be the name at the end, so a
    // column added, dropped or moved to the end makes the file list test fail.
    size_t fileListColumns;
    const char* lastFileListColumn;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints the
// parameter. A failure then names the version instead of dumping the bytes of the struct.
void PrintTo(const VersionFacts& f, std::ostream* os) {
    PrintTo(f.version, os);
}

// One row is one run of each TEST_P below. A version added here also has to fit the branches that
// compare with V2000 or V2005 and the split made by later().
const VersionFacts kFacts[] = {
    {ServerVersion::V2000, "8.00.2039", "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86)", "", 1, "80", 6,
     "MaxSize"},
    {ServerVersion::V2005, "9.00.5000.00", "Microsoft SQL Server 2005 - 9.00.5000.00 (Intel X86)", "128", 1,
     "90", 20, "IsPresent"},
    {ServerVersion::V2012, "11.0.2100.60", "Microsoft SQL Server 2012 - 11.0.2100.60 (X64)", "264", 3, "110",
     21, "TDEThumbprint"},
    {ServerVersion::V2016, "13.0.1601.5", "Microsoft SQL Server 2016 (RTM) - 13.0.1601.5 (X64)", "1024", 8,
     "130", 22, "SnapshotURL"},
    {ServerVersion::V2022, "16.0.1000.6", "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)", "1024", 8,
     "160", 22, "SnapshotURL"},
};

class VersionStatements : public ::testing::TestWithParam<VersionFacts> {
protected:
    // Each test gets an emulator of its own with a Sales database, so what one test creates,
    // alters or leaves half restored cannot reach another.
    void SetUp() override {
        server = std::make_unique<RunningEmulator>(GetParam().version, [](EmulatorConfig& c) {
            c.databases.push_back(DatabaseSpec{"Sales", 2});
        });
        // The server has to be up before a client can connect to it. This one connection serves
        // the whole test, so a transaction left open in one run() would still be open in the next.
        client = server->connect();
    }
    BatchResult run(const std::string& sql) { return client->run(sql); }
    // Places a file in the emulator's working directory, where the test can also look at it
    // directly with std::filesystem. It needs the server that SetUp starts.
    std::string path(const std::string& name) const { return (server->workDir() / name).string(); }
    // CREATE DATABASE as Velkora writes it, with the data file's size in megabytes.
    std::string create(const std::string& name, int dataMb) const {
        // SIZE carries no unit, which T-SQL reads as megabytes. The data file's logical name is in
        // brackets and the log's in quotes, so both spellings are exercised. The log stays at 1
        // MB, leaving the data file's size as the one thing that varies.
        return "CREATE DATABASE [" + name + "] ON (NAME = [" + name + "_DATA], FILENAME = '" +
               path(name + "_DATA.MDF") + "', SIZE = " + std::to_string(dataMb) +
               ", FILEGROWTH = 10%) LOG ON (NAME = '" + name + "_LOG', FILENAME = '" +
               path(name + "_LOG.LDF") + "', SIZE = 1, FILEGROWTH = 10%)";
    }
    // Runs a query that should give one row and returns its first column. A SQL NULL comes back as
    // nullopt, so tests can tell it from an empty string. A failed batch is reported here with its
    // first message.
    std::optional<std::string> single(const std::string& sql) {
        BatchResult r = run(sql);
        EXPECT_TRUE(r.ok) << sql << ": " << (r.messages.empty() ? "" : r.messages[0].text);
        // A result of the wrong shape gives a marker text rather than nullopt. Otherwise a query
        // with no rows would pass a test that expects NULL.
        if (r.resultSets.size() != 1 || r.resultSets[0].rows.size() != 1)
            return std::string("(no single value)");
        return r.resultSets[0].rows[0].at(0);
    }
    // Of the versions in kFacts this holds for 2012, 2016 and 2022, and not for 2000 and 2005.
    bool later() const { return atLeast(GetParam().version, ServerVersion::V2012); }

    // Declared before the client so that it is destroyed after it: members go in reverse order,
    // and the connection closes while the server still exists.
    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<TdsClient> client;
};

// The lambda names each instance after its version, so a single one can be picked with a test
// filter. GoogleTest wants these names unique, so a version may appear in kFacts once.
INSTANTIATE_TEST_SUITE_P(Versions, VersionStatements, ::testing::ValuesIn(kFacts),
                         [](const auto& info) { return versionName(info.param.version); });

TEST_P(VersionStatements, AServerSaysWhichVersionItIs) {
    const VersionFacts& f = GetParam();
    EXPECT_EQ(single(kVersionQuery), f.productVersion);
    // Run a second time through run(), because single() returns the value and drops the column
    // names.
    BatchResult cast = run(kVersionQuery);
    ASSERT_EQ(cast.resultSets.size(), 1u);
    EXPECT_THAT(cast.resultSets[0].columns, ElementsAre("")); // no name of its own
    EXPECT_THAT(single("SELECT @@VERSION").value_or(""), ::testing::StartsWith(f.versionStart));
    // The smallest size the version takes is used because a fixed one would not do for all: 1 MB
    // is enough on 2005 but refused on 2022.
    ASSERT_TRUE(run(create("Nou", f.smallestDataMb)).ok);
    EXPECT_EQ(single("SELECT cmptlevel FROM sysdatabases WHERE name = 'Nou'"), f.cmptlevel);
}

TEST_P(VersionStatements, TheModelDatabaseSetsTheSmallestDataFile) {
    const VersionFacts& f = GetParam();
    // Looks at the first character, which is the terminator when the string is empty.
    if (*f.modelPages == 0) {
        BatchResult r = run(kModelQuery);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.numbers(), (std::vector<int>{208}));
        EXPECT_EQ(r.messages.at(0).text, "Invalid object name 'master.sys.master_files'.");
    } else {
        EXPECT_EQ(single(kModelQuery), f.modelPages);
    }
    // Where the minimum is 1 MB, one less would be SIZE = 0, which is a different case from a file
    // too small for model. On 2012 the size tried is 2 MB, or 256 pages, just short of model's
    // 264.
    if (f.smallestDataMb > 1) {
        BatchResult refused = run(create("Mic", f.smallestDataMb - 1));
        EXPECT_FALSE(refused.ok);
        ASSERT_EQ(refused.numbers(), (std::vector<int>{1803}));
        EXPECT_EQ(refused.messages[0].severity, 16);
        EXPECT_EQ(refused.messages[0].text,
                  "The CREATE DATABASE statement failed. The primary file must be at least " +
                      std::to_string(f.smallestDataMb) + " MB to accommodate a copy of the model database.");
        // The refusal must leave neither a file nor a database entry behind. The next CREATE
        // DATABASE uses the same name and path and would otherwise run into them.
        EXPECT_FALSE(fs::exists(path("Mic_DATA.MDF")));
        EXPECT_FALSE(server->emulator().engine().hasDatabase("Mic"));
    }
    ASSERT_TRUE(run(create("Mic", f.smallestDataMb)).ok);
    // Shifting by 20 turns megabytes into bytes: 3 MB is 3145728. The file must have the size
    // asked for, not model's own, which on 2012 is 264 pages or 2162688 bytes.
    EXPECT_EQ(fs::file_size(path("Mic_DATA.MDF")), uint64_t(f.smallestDataMb) << 20);

    // A primary file without a size is a copy of model's.
    const std::string bare = path("Bare.mdf");
    ASSERT_TRUE(run("CREATE DATABASE [Bare] ON (NAME = [Bare], FILENAME = '" + bare + "')").ok);
    // The expected size comes from the emulator's own product data, in bytes, so this check also
    // covers 2000, for which kFacts has no page count.
    EXPECT_EQ(fs::file_size(bare), product(f.version).modelDataBytes);
}

TEST_P(VersionStatements, TheRecoveryModelIsSetByAlterDatabaseAndBySpDboption) {
    // db-lib reads no sql_variant as text: the property is cast, as clients do.
    auto property = [&](const std::string& database, const std::string& name) {
        return single("SELECT CAST(DATABASEPROPERTYEX('" + database + "', '" + name + "') AS nvarchar(128))");
    };
    auto recovery = [&] { return property("Sales", "Recovery"); };
    // Masks bit 8 out of the status column of sysdatabases, the older place where the same setting
    // shows. The result is 8 or 0, and a NULL status counts as 0.
    auto truncBit = [&] {
        return std::stoi(single("SELECT status FROM sysdatabases WHERE name = 'Sales'").value_or("0")) & 8;
    };
    EXPECT_EQ(recovery(), "FULL");
    // The order makes each step a visible change: Sales starts as FULL, SIMPLE sets the bit,
    // BULK_LOGGED must clear it again. Ending on FULL lets the sp_dboption step below prove that
    // it changed something.
    for (const auto& [model, bit] :
         {std::pair{"SIMPLE", 8}, std::pair{"BULK_LOGGED", 0}, std::pair{"FULL", 0}}) {
        BatchResult r = run(std::string("ALTER DATABASE [Sales] SET RECOVERY ") + model);
        EXPECT_TRUE(r.ok) << model;
        EXPECT_TRUE(r.messages.empty()) << model;
        EXPECT_EQ(recovery(), model);
        EXPECT_EQ(truncBit(), bit) << model; // 'trunc. log on chkpt.' is the simple model
    }
    // sp_dboption was removed in SQL Server 2012, so this runs on 2000 and 2005.
    if (!later()) {
        ASSERT_TRUE(run("sp_dboption 'Sales', 'trunc. log on chkpt.', 'TRUE'").ok);
        EXPECT_EQ(recovery(), "SIMPLE");
    }
    // An unknown database or property gives NULL, not an error: single() would also report a
    // failed batch or a missing row.
    EXPECT_EQ(property("Nope", "Recovery"), std::nullopt);
    EXPECT_EQ(property("Sales", "NoSuchProperty"), std::nullopt);
}

TEST_P(VersionStatements, AlterDatabaseRefusesWhatSqlServerRefuses) {
    // The text of the first message for a missing database. Among the versions in kFacts, only
    // 2000 has the second wording, and its number is 911 instead of 5011. The closing 5069 is the
    // same for all of them.
    const std::string notPossible =
        later() || GetParam().version == ServerVersion::V2005
            ? "User does not have permission to alter database 'Nope', the database does not exist, or the "
              "database is not in a state that allows access checks."
            : "Could not locate entry in sysdatabases for database 'Nope'. No entry found with that name. "
              "Make "
              "sure that the name is entered correctly.";
    BatchResult missing = run("ALTER DATABASE [Nope] SET RECOVERY SIMPLE");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.numbers(),
              (std::vector<int>{GetParam().version == ServerVersion::V2000 ? 911 : 5011, 5069}));
    EXPECT_EQ(missing.messages.at(0).text, notPossible);
    EXPECT_EQ(missing.messages.at(1).text, "ALTER DATABASE statement failed.");

    // ALTER DATABASE may not run inside a user transaction. Both statements go in one batch, and
    // error 226 must be the only number that comes back.
    BatchResult inTransaction = run("BEGIN TRAN ALTER DATABASE [Sales] SET RECOVERY SIMPLE");
    EXPECT_EQ(inTransaction.numbers(), (std::vector<int>{226}));
    // Ends the transaction opened above. The connection is shared with the steps below, and SQL
    // Server refuses BACKUP and RESTORE inside a transaction.
    run("ROLLBACK");

    // A database left in the middle of a restore by a backup cut short.
    const std::string bak = path("Sales.bak");
    ASSERT_TRUE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").ok);
    // Cuts the last 1048576 bytes off, so the start of the backup still reads and the restore
    // fails part way. The backup must be larger than 1 MB for this to work.
    fs::resize_file(bak, fs::file_size(bak) - (1 << 20));
    // WITH REPLACE lets the restore overwrite the existing Sales. Its failure is the point: it
    // leaves the database in the Restoring state that the next checks need.
    EXPECT_FALSE(run("RESTORE DATABASE [Sales] FROM DISK = N'" + bak + "' WITH REPLACE").ok);
    BatchResult restoring = run("ALTER DATABASE [Sales] SET RECOVERY SIMPLE");
    EXPECT_EQ(restoring.numbers(), (std::vector<int>{5052, 5069}));
    EXPECT_EQ(restoring.messages.at(0).text,
              "ALTER DATABASE is not permitted while a database is in the Restoring state.");
    EXPECT_EQ(single("SELECT CAST(DATABASEPROPERTYEX('Sales', 'Status') AS nvarchar(128))"), "RESTORING");
}

TEST_P(VersionStatements, TheFileListHasTheColumnsOfTheVersion) {
    const VersionFacts& f = GetParam();
    const std::string bak = path("Sales.bak");
    ASSERT_TRUE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").ok);
    BatchResult list = run("RESTORE FILELISTONLY FROM DISK = '" + bak + "'");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.resultSets.size(), 1u);
    const ResultSet& files = list.resultSets[0];
    ASSERT_EQ(files.columns.size(), f.fileListColumns);
    EXPECT_EQ(files.columns.back(), f.lastFileListColumn);
    EXPECT_THAT(files.columns, ::testing::IsSupersetOf({"LogicalName", "PhysicalName", "Type"}));
    // One row for the data file and one for the log.
    ASSERT_EQ(files.rows.size(), 2u);
    // Holds for 2012 and later, whose last column is TDEThumbprint or SnapshotURL. The lists of
    // 2000 and 2005 end in a column of another kind and are left out.
    if (f.fileListColumns > 20) {
        EXPECT_EQ(files.rows[0].back(), std::nullopt); // no encryption, no file snapshot
    }

    BatchResult verify = run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "'");
    ASSERT_TRUE(verify.ok);
    EXPECT_EQ(verify.messages.at(0).text, f.version == ServerVersion::V2000
                                              ? "The backup set is valid."
                                              : "The backup set on file 1 is valid.");
}

// From 2008 on, reading a backup's headers takes the right to create databases.
TEST_P(VersionStatements, FromLaterVersionsOnAnOrdinaryLoginReadsNoBackupHeaders) {
    const std::string bak = path("Sales.bak");
    // Taken over the fixture's own connection, so that the ordinary login below has a complete
    // backup to read and a refusal can only concern its rights.
    ASSERT_TRUE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").ok);
    server->emulator().addLogin(LoginSpec{"guest_login", "guest-Pw-1", Role::Public});
    // Starts from the emulator's own login options and changes just the user and password, so the
    // second connection goes to the same server.
    LoginOptions o = server->login();
    o.user = "guest_login";
    o.password = "guest-Pw-1";
    TdsClient guest(o);
    // All three statements run on every version before the answers are judged, because the
    // expectations split in two different ways: at 2012 for the backup, at 2000 for the file view.
    BatchResult list = guest.run("RESTORE FILELISTONLY FROM DISK = '" + bak + "'");
    BatchResult verify = guest.run("RESTORE VERIFYONLY FROM DISK = '" + bak + "'");
    BatchResult files = guest.run(kModelQuery);
    if (later()) {
        EXPECT_EQ(list.numbers(), (std::vector<int>{262, 3013}));
        EXPECT_EQ(list.messages.at(0).text, "CREATE DATABASE permission denied in database 'master'.");
        EXPECT_EQ(list.messages.at(1).text, "RESTORE FILELIST is terminating abnormally.");
        EXPECT_EQ(verify.numbers(), (std::vector<int>{262, 3013}));
        EXPECT_EQ(verify.messages.at(1).text, "VERIFY DATABASE is terminating abnormally.");
    } else {
        EXPECT_TRUE(list.ok);
        EXPECT_TRUE(verify.ok);
    }
    // Nor does it see any database's files.
    if (GetParam().version != ServerVersion::V2000) {
        // The query succeeds with an empty result set instead of a permission error. On 2000 there
        // is no such view to ask, so that version is skipped.
        ASSERT_EQ(files.resultSets.size(), 1u);
        EXPECT_TRUE(files.resultSets[0].rows.empty());
    }
}

// A model made larger (as an administrator may) asks more of every new database, from 2000 on.
TEST(ModelSize, ALargerModelAsksForALargerPrimaryFile) {
    for (ServerVersion version : {ServerVersion::V2005, ServerVersion::V2022}) {
        SCOPED_TRACE(versionName(version));
        // 20 MB is 20 * 128 = 2560 pages, the number the query below must return.
        RunningEmulator server(version, [](EmulatorConfig& c) { c.modelSizeMb = 20; });
        auto client = server.connect();
        EXPECT_EQ(client->run(kModelQuery).resultSets.at(0).rows.at(0).at(0), "2560");
        const std::string data = (server.workDir() / "Nou_DATA.MDF").string();
        auto create = [&](int mb) {
            return "CREATE DATABASE [Nou] ON (NAME = [Nou_DATA], FILENAME = '" + data +
                   "', SIZE = " + std::to_string(mb) + ")";
        };
        // 19 and 20 MB are the two sides of the limit: the first is refused, the second accepted.
        BatchResult small = client->run(create(19));
        ASSERT_EQ(small.numbers(), (std::vector<int>{1803}));
        EXPECT_THAT(small.messages[0].text,
                    HasSubstr("at least 20 MB to accommodate a copy of the model database."));
        // 2005 words the error differently from the later versions. The parameterised test never
        // reaches this wording, because with the usual model the minimum on 2005 is 1 MB and the
        // refusal is skipped.
        if (version == ServerVersion::V2005) {
            EXPECT_EQ(
                small.messages[0].text,
                "CREATE DATABASE failed. Primary file must be at least 20 MB to accommodate a copy of the "
                "model database.");
        }
        ASSERT_TRUE(client->run(create(20)).ok);
        EXPECT_EQ(fs::file_size(data), uint64_t{20} << 20);
    }
}

// A database restored from an older version's backup gets the lowest compatibility level the
// newer server knows.
TEST(RestoreAcrossVersions, AnOldCompatibilityLevelIsRaisedToTheLowestTheServerKnows) {
    // The first two rows show a level that survives: 80 is still known to 2005 and 90 to 2012. In
    // the third, 2022 no longer knows the 90 of a 2005 database and raises it to 100.
    for (const auto& [from, version, level] :
         {std::tuple{ServerVersion::V2000, ServerVersion::V2005, "80"},
          std::tuple{ServerVersion::V2005, ServerVersion::V2012, "90"},
          std::tuple{ServerVersion::V2005, ServerVersion::V2022, "100"}}) {
        SCOPED_TRACE(versionName(from) + " on " + versionName(version));
        // This emulator stays alive for the whole iteration, and the newer server reads the backup
        // straight from its working directory.
        RunningEmulator old(from, [](EmulatorConfig& c) { c.databases.push_back({"Vechi", 1}); });
        const std::string bak = (old.workDir() / "Vechi.bak").string();
        ASSERT_TRUE(old.connect()->run("BACKUP DATABASE [Vechi] TO DISK = N'" + bak + "' WITH INIT").ok);
        RunningEmulator server(version);
        auto client = server.connect();
        // The backup records the file paths of the old server, so both files are moved into the
        // new server's directory. MOVE goes by logical name, here the database's name for the data
        // file and the same with _log for the log.
        ASSERT_TRUE(client
                        ->run("RESTORE DATABASE [Vechi] FROM DISK = N'" + bak + "' WITH MOVE 'Vechi' TO '" +
                              (server.workDir() / "v.mdf").string() + "', MOVE 'Vechi_log' TO '" +
                              (server.workDir() / "v.ldf").string() + "'")
                        .ok);
        EXPECT_EQ(client->run("SELECT cmptlevel FROM sysdatabases WHERE name = 'Vechi'")
                      .resultSets.at(0)
                      .rows.at(0)
                      .at(0),
                  level);
    }
}

// A backup of a later release, and one of 2000 from 2012 on, are refused as a server refuses
// them: 2000 and 2005 cannot read a later release's media at all, so even its file list fails;
// from 2012 on the file list reads and the check and the restore refuse the set before they read
// a page of it.
TEST(RestoreAcrossVersions, ABackupTheServerCannotRestoreIsRefusedAtTheStepAServerRefusesIt) {
    struct Case {
        ServerVersion from, on;
        // The error numbers expected from each of the three statements, in order. An empty list
        // means that the statement succeeds.
        std::vector<int> fileList, check, restore;
        // Empty when the media cannot be read at all. The test then expects the message about the
        // media family, which it builds itself because it contains the backup's path.
        std::string text; // of the first message of the check and of the restore
    };
    // The versions are passed in the form this message uses, which differs from ProductVersion:
    // 16.0.1000.6 appears as 16.00.1000, with a two-digit minor part and no fourth part.
    const auto incompatible = [](const std::string& from, const std::string& on) {
        return "The database was backed up on a server running version " + from +
               ". That version is incompatible with this server, which is running version " + on +
               ". Either restore the database on a server that supports the backup, or use a backup that is "
               "compatible with this server.";
    };
    const std::vector<int> listed{};
    // 3241 says that the media cannot be understood, 3169 below that the set was read but comes
    // from an incompatible version. 3013 follows both as the closing message of the failed
    // statement.
    const std::vector<int> unreadable{3241, 3013};
    const std::vector<int> refused{3169, 3013};
    const std::vector<Case> cases = {
        {ServerVersion::V2005, ServerVersion::V2000, unreadable, unreadable, unreadable, ""},
        {ServerVersion::V2022, ServerVersion::V2005, unreadable, unreadable, unreadable, ""},
        {ServerVersion::V2022, ServerVersion::V2016, listed, refused, refused,
         incompatible("16.00.1000", "13.00.1601")},
        {ServerVersion::V2000, ServerVersion::V2012, listed, refused, refused,
         incompatible("8.00.2039", "11.00.2100")},
        {ServerVersion::V2000, ServerVersion::V2022, listed, refused, refused,
         incompatible("8.00.2039", "16.00.1000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(versionName(c.from) + " on " + versionName(c.on));
        RunningEmulator old(c.from, [](EmulatorConfig& e) { e.databases.push_back({"Sales", 1}); });
        const std::string bak = (old.workDir() / "Sales.bak").string();
        ASSERT_TRUE(old.connect()->run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT").ok);
        // The server has a Sales of its own, so that the restore has something to replace and the
        // test can see whether a refusal leaves it alone.
        RunningEmulator server(c.on, [](EmulatorConfig& e) { e.databases.push_back({"Sales", 1}); });
        auto client = server.connect();
        // The path the restore is told to move the data file to. It must differ from the file of
        // the server's own Sales, since the last check expects nothing there.
        const std::string data = (server.workDir() / "Sales.mdf").string();

        BatchResult list = client->run("RESTORE FILELISTONLY FROM DISK = N'" + bak + "'");
        EXPECT_EQ(list.numbers(), c.fileList);
        // Ties success to the absence of error numbers, so a file list that reads must not bring
        // any along.
        EXPECT_EQ(list.ok, c.fileList.empty());
        BatchResult check = client->run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "'");
        EXPECT_EQ(check.numbers(), c.check);
        BatchResult restore = client->run(
            "RESTORE DATABASE [Sales] FROM DISK = N'" + bak + "' WITH REPLACE, MOVE 'Sales' TO '" + data +
            "', MOVE 'Sales_log' TO '" + (server.workDir() / "Sales.ldf").string() + "'");
        EXPECT_EQ(restore.numbers(), c.restore);
        if (c.text.empty()) {
            EXPECT_EQ(restore.messages.at(0).text,
                      "The media family on device '" + bak +
                          "' is incorrectly formed. SQL Server cannot process this media family.");
        } else {
            EXPECT_EQ(check.messages.at(0).text, c.text);
            EXPECT_EQ(restore.messages.at(0).text, c.text);
            EXPECT_EQ(check.messages.at(1).text, "VERIFY DATABASE is terminating abnormally.");
        }
        // Refused before a page was written: the database it would replace is as it was.
        EXPECT_TRUE(client->run("USE [Sales]").ok);
        EXPECT_TRUE(client->run("USE [master]").ok);
        EXPECT_FALSE(fs::exists(data));
    }
}

} // namespace

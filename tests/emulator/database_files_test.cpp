// The files of databases shaped as production ones are: secondary data files and logs, filegroups,
// FILESTREAM and memory-optimized containers, 2005's full-text catalogues; their FileIds in every
// list the server gives, their errors, and their travel through a backup and a restore.
#include "emulator/engine/BackupFile.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

namespace fs = std::filesystem;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing file shows as a mismatch with the content a test expects.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of its statement, so the bytes are in the file before the
// next SQL statement runs. The parent folder must already be there, as a file stream creates none.
void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The server is not started in a SetUp here, because the version comes from a different place in
// each use: the parameter itself, a field of a case, or a literal in a TEST_F. The helpers that
// use a path or run SQL need start() first.
class DatabaseFiles : public ::testing::Test {
protected:
    void start(ServerVersion version) {
        server = std::make_unique<RunningEmulator>(version);
        client = server->connect();
        // Both folders must exist before any statement names a file in them: a file in a folder
        // that is not there is refused with 5133.
        fs::create_directories(path("src"));
        fs::create_directories(path("copy"));
    }
    std::string path(const std::string& name) const { return (server->workDir() / name).string(); }
    BatchResult run(const std::string& sql) { return client->run(sql); }
    // ASSERT_TRUE leaves only this function, not the test that called it; the statement's text is
    // put in the message so that the failing step can be told from the others.
    void ok(const std::string& sql) {
        BatchResult r = run(sql);
        ASSERT_TRUE(r.ok) << sql << ": " << (r.messages.empty() ? "" : r.messages.back().text);
    }
    // A file spec in the folder src; a primary file holds model's copy of every version.
    std::string spec(const std::string& logical, const std::string& file, int mb = 1) const {
        // spec("Sales_Arch", "Arch.ndf") gives (NAME = Sales_Arch, FILENAME = '<work
        // folder>/src/Arch.ndf', SIZE = 1). The logical name goes in without brackets or quotes,
        // so it must be a plain identifier.
        return "(NAME = " + logical + ", FILENAME = '" + path("src/" + file) +
               "', SIZE = " + std::to_string(mb) + ")";
    }
    // Sales as the layouts are made: two data files in PRIMARY, one in ARCH, a second log at once, and
    // over the years a filegroup with its file and a third log.
    void buildSales() {
        // The order of the files here fixes their FileIds, which the tests below rely on:
        // Sales_Data 1, Sales_Log 2, then Sales_Data2 3, Sales_Arch 4 and Sales_Log2 5.
        ok("CREATE DATABASE [Sales] ON PRIMARY " + spec("Sales_Data", "Sales.mdf", 8) + ", " +
           spec("Sales_Data2", "Sales2.ndf") + ", FILEGROUP ARCH " + spec("Sales_Arch", "Arch.ndf") +
           " LOG ON " + spec("Sales_Log", "Sales.ldf") + ", " + spec("Sales_Log2", "Sales2.ldf"));
        // The filegroup has to come before its file, since ADD FILE to an unknown filegroup is
        // refused with 1921. The two files added next take FileIds 6 and 7.
        ok("ALTER DATABASE [Sales] ADD FILEGROUP G2");
        ok("ALTER DATABASE [Sales] ADD FILE " + spec("Sales_G2", "G2.ndf") + " TO FILEGROUP G2");
        ok("ALTER DATABASE [Sales] ADD LOG FILE " + spec("Sales_Log3", "Sales3.ldf"));
    }
    // Pairs of the first two columns of a query's rows.
    std::vector<std::string> pairs(const std::string& sql) {
        // Only the last result set of the batch is read, and each row needs at least two columns,
        // as at(1) throws on a shorter one. A row of 3 and Sales_Data2 becomes "3 Sales_Data2".
        BatchResult r = run(sql);
        EXPECT_TRUE(r.ok) << sql;
        std::vector<std::string> out;
        // back() on an empty vector is undefined, so a batch without a result set gives an empty
        // list.
        if (!r.resultSets.empty())
            for (const auto& row : r.resultSets.back().rows)
                out.push_back(row.at(0).value_or("NULL") + " " + row.at(1).value_or("NULL"));
        return out;
    }
    // The column of every row of the file list.
    std::vector<std::string> fileList(const std::string& backup, const std::string& column) {
        BatchResult r = run("RESTORE FILELISTONLY FROM DISK = '" + backup + "'");
        EXPECT_TRUE(r.ok);
        std::vector<std::string> out;
        if (r.resultSets.empty())
            return out;
        const auto& set = r.resultSets[0];
        // When the column is not found, c equals the number of columns and lies past the end of
        // each row, so the rows give "(none)". That is how a test tells a column the version does
        // not have from one that holds NULL.
        const size_t c = std::find(set.columns.begin(), set.columns.end(), column) - set.columns.begin();
        for (const auto& row : set.rows)
            out.push_back(c < row.size() ? row[c].value_or("NULL") : "(none)");
        return out;
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to. Keep this order.
    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<TdsClient> client;
};

// DatabaseFiles is a plain Test so that TEST_F can use it as well; the parameter is mixed in here
// through WithParamInterface.
class DatabaseFilesOnEachVersion : public DatabaseFiles, public ::testing::WithParamInterface<ServerVersion> {
protected:
    void SetUp() override { start(GetParam()); }
};

// The primary file 1, the first log 2, every later file the next number in the order it came, in
// each of the server's lists.
TEST_P(DatabaseFilesOnEachVersion, FileIdsAreTheServersInEveryList) {
    buildSales();
    const std::vector<std::string> expected = {"1 Sales_Data", "2 Sales_Log", "3 Sales_Data2", "4 Sales_Arch",
                                               "5 Sales_Log2", "6 Sales_G2",  "7 Sales_Log3"};
    // sysfiles lists the files of the current database, hence the USE. The batch goes back to
    // master because the same connection runs the statements that follow.
    EXPECT_THAT(pairs("USE [Sales] SELECT fileid, name FROM sysfiles USE [master]"),
                ElementsAreArray(expected));
    std::vector<std::string> shrink;
    // The first two columns are the database's id and the FileId, so a pair reads "5 3"; cutting
    // after the first space leaves "3".
    for (const std::string& row : pairs("DBCC SHRINKDATABASE ([Sales])"))
        shrink.push_back(row.substr(row.find(' ') + 1));
    EXPECT_THAT(shrink, ElementsAre("1", "2", "3", "4", "5", "6", "7"));
    ok("BACKUP DATABASE [Sales] TO DISK = '" + path("Sales.bak") + "' WITH INIT");
    // 2000 has neither a FileId column in its file list nor the sys catalog views queried below,
    // so its checks end here.
    if (GetParam() == ServerVersion::V2000) {
        EXPECT_THAT(fileList(path("Sales.bak"), "FileId"), ::testing::Each("(none)"));
        return;
    }
    // The four system databases hold ids 1 to 4, so the first database created gets 5.
    EXPECT_THAT(pairs("SELECT file_id, name FROM master.sys.master_files WHERE database_id = 5"),
                ElementsAreArray(expected));
    EXPECT_THAT(pairs("SELECT file_id, name FROM [Sales].sys.database_files"), ElementsAreArray(expected));
    EXPECT_THAT(fileList(path("Sales.bak"), "FileId"), ElementsAre("1", "2", "3", "4", "5", "6", "7"));
    // The list is in FileId order. A log belongs to no filegroup, which gives the NULLs at 2, 5
    // and 7.
    EXPECT_THAT(fileList(path("Sales.bak"), "FileGroupName"),
                ElementsAre("PRIMARY", "NULL", "PRIMARY", "ARCH", "NULL", "G2", "NULL"));
    // Filegroups are numbered in the order they came: PRIMARY 1, ARCH 2, G2 3. Type 0 keeps the
    // data files and leaves the logs out.
    EXPECT_THAT(pairs("SELECT data_space_id, name FROM [Sales].sys.database_files WHERE type = 0"),
                ElementsAre("1 Sales_Data", "1 Sales_Data2", "2 Sales_Arch", "3 Sales_G2"));
}

INSTANTIATE_TEST_SUITE_P(Versions, DatabaseFilesOnEachVersion,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005, ServerVersion::V2012,
                                           ServerVersion::V2022));

// One statement that the server must refuse when it is run against the database of buildSales().
struct Refusal {
    const char* name;
    ServerVersion version;
    const char* statement; // $ stands for the folder src
    // The complete list of message numbers in the order they arrive, so an extra or a missing
    // message fails the case too.
    std::vector<int> numbers;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class FileRefusals : public DatabaseFiles, public ::testing::WithParamInterface<Refusal> {
protected:
    // The folder Taken serves the cases that ask for a container at a path already there; a
    // container's folder must be new.
    void SetUp() override {
        start(GetParam().version);
        buildSales();
        fs::create_directories(path("src/Taken"));
    }
};

TEST_P(FileRefusals, GetTheServersErrors) {
    std::string sql = GetParam().statement;
    // Each round searches from the start again, so the loop ends only if the path put in has no $
    // itself.
    for (size_t at; (at = sql.find('$')) != std::string::npos;)
        sql.replace(at, 1, path("src"));
    // A case may hold two statements, such as ADD FILEGROUP followed by ADD FILE. The first
    // succeeds and adds no number, so the numbers are those of the second alone.
    const BatchResult r = run(sql);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.numbers(), GetParam().numbers);
    // Nothing of a refused statement is left behind.
    EXPECT_FALSE(fs::exists(path("src/new.ndf")));
    // Sales still has the seven files of buildSales(), so a file that was entered in the catalog
    // and then refused would be noticed here.
    EXPECT_THAT(pairs("USE [Sales] SELECT fileid, name FROM sysfiles USE [master]"), ::testing::SizeIs(7));
}

// The specific error comes first, and where a second follows it names the kind of statement: 5009
// for ALTER DATABASE, 1802 for CREATE DATABASE. Adding "arch" beside ARCH shows that filegroup
// names are compared without regard to case, and the log file at Sales2.ndf that a path held by a
// data file is taken for a log as well.
const Refusal kRefusals[] = {
    {"ALogicalNameInUse",
     ServerVersion::V2005,
     "ALTER DATABASE [Sales] ADD FILE (NAME = Sales_Arch, FILENAME = '$/new.ndf')",
     {1828, 5009}},
    {"APhysicalNameInUse",
     ServerVersion::V2005,
     "ALTER DATABASE [Sales] ADD LOG FILE (NAME = Sales_Log9, FILENAME = '$/Sales2.ndf')",
     {5170, 5009}},
    {"AFilegroupThatDoesNotExist",
     ServerVersion::V2005,
     "ALTER DATABASE [Sales] ADD FILE (NAME = Sales_X, FILENAME = '$/new.ndf') TO FILEGROUP NOPE",
     {1921}},
    {"AFilegroupAddedTwice", ServerVersion::V2005, "ALTER DATABASE [Sales] ADD FILEGROUP arch", {5035}},
    {"AFolderThatIsNotThere",
     ServerVersion::V2005,
     "ALTER DATABASE [Sales] ADD FILE (NAME = Sales_X, FILENAME = '$/none/new.ndf')",
     {5133, 5009}},
    {"AContainerFolderThatIsThere",
     ServerVersion::V2012,
     "ALTER DATABASE [Sales] ADD FILEGROUP FS CONTAINS FILESTREAM "
     "ALTER DATABASE [Sales] ADD FILE (NAME = Sales_FS, FILENAME = '$/Taken') TO FILEGROUP FS",
     {5170, 5009}},
    {"ACreatedContainerFolderThatIsThere",
     ServerVersion::V2012,
     "CREATE DATABASE [Other] ON (NAME = O, FILENAME = '$/new.ndf', SIZE = 8), FILEGROUP FS CONTAINS "
     "FILESTREAM "
     "(NAME = O_FS, FILENAME = '$/Taken') LOG ON (NAME = O_log, FILENAME = '$/new.ldf')",
     {5170, 1802}},
    {"FilestreamBefore2008",
     ServerVersion::V2005,
     "ALTER DATABASE [Sales] ADD FILEGROUP FS CONTAINS FILESTREAM",
     {102}},
    {"MemoryOptimizedBefore2014",
     ServerVersion::V2012,
     "ALTER DATABASE [Sales] ADD FILEGROUP MO CONTAINS MEMORY_OPTIMIZED_DATA",
     {102}},
};

// The case's name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, FileRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A container or catalogue is a folder: listed as S or F, its content backed up and restored where
// its MOVE puts it, the source's left as it was.
struct FolderCase {
    const char* name;
    ServerVersion version;
    const char* make; // $ stands for the folder src
    // The name that MOVE takes. The statement gives it for a container; for a catalogue the server
    // makes it from the catalogue's name, so Cat becomes sysft_Cat.
    const char* logical;
    const char* physical; // beneath src
    // The letter expected in the file list; its first character also selects the type_desc
    // expected after the restore.
    const char* type;
    // Kept as text because it is compared with column values and joined into a query. These
    // folders do not take the next number after the log, 3, but 65537.
    const char* fileId;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderFiles : public DatabaseFiles, public ::testing::WithParamInterface<FolderCase> {
protected:
    void SetUp() override { start(GetParam().version); }
};

TEST_P(FolderFiles, TravelWithTheBackupToWhereTheirMoveSays) {
    const FolderCase& c = GetParam();
    std::string make = c.make;
    for (size_t at; (at = make.find('$')) != std::string::npos;)
        make.replace(at, 1, path("src"));
    // Docs has just a data file and a log, so the folder is the third entry in each list.
    ok("CREATE DATABASE [Docs] ON " + spec("Docs_Data", "Docs.mdf", 8) + " LOG ON " +
       spec("Docs_Log", "Docs.ldf"));
    ok(make);
    const fs::path source = path(std::string("src/") + c.physical);
    // The server must have made this folder when it ran the statement; the test only puts content
    // into it.
    ASSERT_TRUE(fs::is_directory(source));
    // A subfolder shows that the tree is kept. 20000 bytes is no multiple of the 8192-byte page,
    // so the comparison after the restore also shows that the exact length comes back without
    // padding.
    fs::create_directories(source / "2027");
    writeAll(source / "2027" / "invoice.pdf", std::string(20000, 'p'));
    writeAll(source / "readme.txt", "hello");
    ok("BACKUP DATABASE [Docs] TO DISK = '" + path("Docs.bak") + "' WITH INIT");

    EXPECT_THAT(fileList(path("Docs.bak"), "Type"), ElementsAre("D", "L", c.type));
    EXPECT_THAT(fileList(path("Docs.bak"), "FileId"), ElementsAre("1", "2", c.fileId));
    EXPECT_THAT(fileList(path("Docs.bak"), "PhysicalName"), ::testing::Contains(source.string()));

    const std::string target = path("copy/Copy_F1");
    // Docs is still there and uses its own paths, so each of the three files needs a MOVE.
    ok("RESTORE DATABASE [Copy] FROM DISK = '" + path("Docs.bak") + "' WITH MOVE 'Docs_Data' TO '" +
       path("copy/Copy.mdf") + "', MOVE 'Docs_Log' TO '" + path("copy/Copy.ldf") + "', MOVE '" + c.logical +
       "' TO '" + target + "'");
    EXPECT_EQ(readAll(fs::path(target) / "2027" / "invoice.pdf"), std::string(20000, 'p'));
    EXPECT_EQ(readAll(fs::path(target) / "readme.txt"), "hello");
    EXPECT_EQ(readAll(source / "readme.txt"), "hello");
    // Docs is database 5, so Copy is 6. A memory-optimized container is listed as S too, and is
    // therefore expected as FILESTREAM.
    EXPECT_THAT(
        pairs("SELECT type_desc, physical_name FROM master.sys.master_files WHERE database_id = 6 AND "
              "file_id = " +
              std::string(c.fileId)),
        ElementsAre(std::string(c.type[0] == 'S' ? "FILESTREAM " : "FULLTEXT ") + target));

    // Restored over, the folder holds the backup's content alone; dropped, it goes.
    writeAll(fs::path(target) / "stray.txt", "x");
    ok("RESTORE DATABASE [Copy] FROM DISK = '" + path("Docs.bak") + "' WITH REPLACE, MOVE 'Docs_Data' TO '" +
       path("copy/Copy.mdf") + "', MOVE 'Docs_Log' TO '" + path("copy/Copy.ldf") + "', MOVE '" + c.logical +
       "' TO '" + target + "'");
    EXPECT_FALSE(fs::exists(fs::path(target) / "stray.txt"));
    EXPECT_TRUE(fs::exists(fs::path(target) / "readme.txt"));
    ok("DROP DATABASE [Copy]");
    EXPECT_FALSE(fs::exists(target));
    // Dropping Copy must remove only its own folder; the one in src belongs to Docs.
    EXPECT_TRUE(fs::exists(source / "readme.txt"));

    // With checksums the folder's pages count in the backup checksum that the restore checks.
    ok("BACKUP DATABASE [Docs] TO DISK = '" + path("Checked.bak") + "' WITH INIT, CHECKSUM");
    // No REPLACE is needed this time, as Copy and its folder went with the DROP.
    ok("RESTORE DATABASE [Copy] FROM DISK = '" + path("Checked.bak") + "' WITH MOVE 'Docs_Data' TO '" +
       path("copy/Copy.mdf") + "', MOVE 'Docs_Log' TO '" + path("copy/Copy.ldf") + "', MOVE '" + c.logical +
       "' TO '" + target + "'");
    EXPECT_EQ(readAll(fs::path(target) / "readme.txt"), "hello");
}

// Both kinds of container name their own folder in FILENAME. A catalogue names only the parent in
// IN PATH, and its folder beneath carries the catalogue's name: Cat in src gives src/Cat. It is
// created in the current database, hence the USE before it and the return to master.
const FolderCase kFolders[] = {
    {"Filestream2012", ServerVersion::V2012,
     "ALTER DATABASE [Docs] ADD FILEGROUP FS CONTAINS FILESTREAM "
     "ALTER DATABASE [Docs] ADD FILE (NAME = Docs_FS, FILENAME = '$/DocsFS') TO FILEGROUP FS",
     "Docs_FS", "DocsFS", "S", "65537"},
    {"MemoryOptimized2016", ServerVersion::V2016,
     "ALTER DATABASE [Docs] ADD FILEGROUP MO CONTAINS MEMORY_OPTIMIZED_DATA "
     "ALTER DATABASE [Docs] ADD FILE (NAME = Docs_MO, FILENAME = '$/DocsMO') TO FILEGROUP MO",
     "Docs_MO", "DocsMO", "S", "65537"},
    {"FullTextCatalogue2005", ServerVersion::V2005,
     "USE [Docs] CREATE FULLTEXT CATALOG Cat IN PATH '$' USE [master]", "sysft_Cat", "Cat", "F", "65537"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderFiles, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// Restored into a new name while its source is there, every file that no MOVE takes elsewhere is
// named with its own pair of messages; where its folder is missing (another server), the same.
TEST_F(DatabaseFiles, EveryUnmovedFileGetsItsOwnPairOfMessages) {
    start(ServerVersion::V2005);
    buildSales();
    ok("BACKUP DATABASE [Sales] TO DISK = '" + path("Sales.bak") + "' WITH INIT");
    // Two of the seven files are moved. The other five, FileIds 3 to 7, each give a pair, and 3119
    // and 3013 close the list once: 5 * 2 + 2 = 12 numbers.
    const std::string moveFirstTwo = "RESTORE DATABASE [Copy] FROM DISK = '" + path("Sales.bak") +
                                     "' WITH MOVE 'Sales_Data' TO '" + path("copy/Copy.mdf") +
                                     "', MOVE 'Sales_Log' TO '" + path("copy/Copy.ldf") + "'";
    BatchResult inUse = run(moveFirstTwo);
    EXPECT_EQ(inUse.numbers(),
              (std::vector<int>{1834, 3156, 1834, 3156, 1834, 3156, 1834, 3156, 1834, 3156, 3119, 3013}));
    // The pairs follow the FileIds, so the first is for Sales_Data2, the lowest one without a
    // MOVE.
    EXPECT_EQ(inUse.messages.at(0).text,
              "The file '" + path("src/Sales2.ndf") +
                  "' cannot be overwritten.  It is being used by database 'Sales'.");
    EXPECT_EQ(inUse.messages.at(1).text, "File 'Sales_Data2' cannot be restored to '" +
                                             path("src/Sales2.ndf") +
                                             "'. Use WITH MOVE to identify a valid location for the file.");

    // The folder copy stays, so the two moved files still have a valid place and only the five
    // unmoved ones fail, now with 5133 in place of 1834.
    ok("DROP DATABASE [Sales]");
    fs::remove_all(path("src"));
    BatchResult elsewhere = run(moveFirstTwo);
    EXPECT_EQ(elsewhere.numbers(),
              (std::vector<int>{5133, 3156, 5133, 3156, 5133, 3156, 5133, 3156, 5133, 3156, 3119, 3013}));
    EXPECT_EQ(elsewhere.messages.at(0).text, "Directory lookup for the file \"" + path("src/Sales2.ndf") +
                                                 "\" failed with the operating system error 3(The system "
                                                 "cannot find the path specified.).");
    // Neither of the refused restores may leave an entry for Copy behind.
    EXPECT_THAT(pairs("SELECT name, dbid FROM sysdatabases WHERE name = 'Copy'"), ::testing::IsEmpty());
}

// A set written before FileIds were kept: its header ends with the file list, data files first.
std::string oldHeader(const std::vector<BackupFileEntry>& files) {
    std::string h;
    auto u8 = [&](uint8_t v) { h.push_back(static_cast<char>(v)); };
    // Numbers are written with the lowest byte first whatever the machine's own order: 611, or
    // 0x263, becomes 63 02 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i)
            u8(static_cast<uint8_t>(v >> (8 * i)));
    };
    // A string is its length in four bytes and then its characters, with no terminator; an empty
    // one is four zero bytes.
    auto str = [&](const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        h += s;
    };
    // The fields carry no tags and are told apart only by position, so the order and width of each
    // write from here on must stay as they are.
    str("Legacy");
    str("");
    str("");
    u32(611);
    u64(77);
    u64(77);
    for (int i = 0; i < 6; ++i)
        u32(i == 4 ? 90 : 0);
    u32(static_cast<uint32_t>(files.size()));
    for (const auto& f : files) {
        str(f.logicalName);
        str(f.physicalName);
        u8(static_cast<uint8_t>(f.type));
        str(f.fileGroup);
        u64(f.sizeBytes);
        u64(f.sizeBytes);
        u64(0);
        u64(10);
        u8(1);
        u64(f.pageCount);
    }
    return h;
}

TEST_F(DatabaseFiles, ABackupWrittenBeforeFileIdsStillRestores) {
    start(ServerVersion::V2005);
    // The physical name lies in src but no such file is made; the restore moves all four files to
    // copy. The size follows from the pages, so 3 pages give 24576 bytes.
    auto entry = [&](const char* logical, char type, const char* group, uint64_t pages) {
        BackupFileEntry e;
        e.logicalName = logical;
        e.physicalName = path(std::string("src/") + logical);
        e.type = type;
        e.fileGroup = group;
        e.pageCount = pages;
        e.sizeBytes = pages * 8192;
        return e;
    };
    // The page counts all differ on purpose of the checks below: L_Data2 and L_Log2 are both
    // filled with '2', so only their lengths, 5 and 4 pages, tell them apart.
    const std::vector<BackupFileEntry> files = {entry("L_Data", 'D', "PRIMARY", 3),
                                                entry("L_Data2", 'D', "PRIMARY", 5),
                                                entry("L_Log", 'L', "", 2), entry("L_Log2", 'L', "", 4)};
    const std::string header = oldHeader(files);
    // The length 8 is passed because the literal holds zero bytes; without it the string would end
    // after the first byte.
    std::string bytes = std::string("VLKMEDIA") + std::string("\x01\0\0\0\0\0\0\0", 8) + "VLKBSET1";
    auto le32 = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    // The header is framed by its length before it and its CRC after it. The CRC covers the
    // header's bytes alone, not the length.
    bytes += le32(static_cast<uint32_t>(header.size())) + header +
             le32(crc32Update(0, reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    // Each file's pages carry its own letter, in the order the header lists the files.
    for (const auto& f : files)
        bytes += std::string(f.pageCount * 8192, f.logicalName.back());
    // The zero bytes are made by count, since a literal of them would be read as an empty string.
    bytes += std::string(4, '\0') + "VLKBEND1";
    writeAll(path("Legacy.bak"), bytes);

    // The header lists both data files before the logs, yet the list comes in FileId order: the
    // first data file 1, the first log 2, then L_Data2 and L_Log2 as 3 and 4.
    EXPECT_THAT(fileList(path("Legacy.bak"), "LogicalName"),
                ElementsAre("L_Data", "L_Log", "L_Data2", "L_Log2"));
    EXPECT_THAT(fileList(path("Legacy.bak"), "FileId"), ElementsAre("1", "2", "3", "4"));
    // The pages must be found by the header's order, not by FileId: L_Data has pages 0 to 2,
    // L_Data2 3 to 7, L_Log 8 and 9, L_Log2 10 to 13. Reading in FileId order would give L_Log
    // pages 3 and 4, which are filled with '2' instead of 'g'.
    ok("RESTORE DATABASE [Legacy] FROM DISK = '" + path("Legacy.bak") + "' WITH MOVE 'L_Data' TO '" +
       path("copy/a.mdf") + "', MOVE 'L_Data2' TO '" + path("copy/b.ndf") + "', MOVE 'L_Log' TO '" +
       path("copy/a.ldf") + "', MOVE 'L_Log2' TO '" + path("copy/b.ldf") + "'");
    EXPECT_EQ(readAll(path("copy/a.mdf")), std::string(3 * 8192, 'a'));
    EXPECT_EQ(readAll(path("copy/b.ndf")), std::string(5 * 8192, '2'));
    EXPECT_EQ(readAll(path("copy/a.ldf")), std::string(2 * 8192, 'g'));
    EXPECT_EQ(readAll(path("copy/b.ldf")), std::string(4 * 8192, '2'));
    // The FileIds worked out for the list must also be those the restored database keeps.
    EXPECT_THAT(pairs("SELECT file_id, name FROM [Legacy].sys.database_files"),
                ElementsAre("1 L_Data", "2 L_Log", "3 L_Data2", "4 L_Log2"));
}

} // namespace

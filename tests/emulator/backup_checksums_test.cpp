// Backups with checksums, from 2005 on: pages checked as BACKUP WITH CHECKSUM reads them, the
// set's checksums checked again by VERIFYONLY and RESTORE, COPY_ONLY, and RESTORE HEADERONLY.
// Through FreeTDS db-lib, as 2000 to 2022 answer.
#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Content.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

namespace fs = std::filesystem;

// Changes one byte of the file at offset, as a disk or a copy may.
void flipByte(const std::string& path, uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x20);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
    ASSERT_TRUE(f);
}

class Checksums : public ::testing::TestWithParam<ServerVersion> {
protected:
    void SetUp() override {
        server = std::make_unique<RunningEmulator>(GetParam(), [](EmulatorConfig& c) {
            c.databases.push_back(DatabaseSpec{"Sales", 2});
        });
        client = server->connect();
    }
    BatchResult run(const std::string& sql) { return client->run(sql); }
    std::string path(const std::string& name) const { return (server->workDir() / name).string(); }
    BatchResult backup(const std::string& bak, const std::string& options = "") {
        return run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH INIT" + options);
    }
    // The byte at offset within page page of file fileIndex of the file's first set.
    static uint64_t pageByte(const std::string& bak, size_t fileIndex, uint64_t page, uint64_t offset) {
        const BackupSetHeader set = listBackupSets(bak).sets.at(0);
        uint64_t pages = 0;
        for (size_t i = 0; i < fileIndex; ++i)
            pages += set.files[i].pageCount;
        return set.dataOffset + (pages + page) * kPageSize + offset;
    }
    std::string restoreAs(const std::string& name, const std::string& bak, const std::string& options = "") {
        return "RESTORE DATABASE [" + name + "] FROM DISK = N'" + bak +
               "' WITH REPLACE, MOVE N'Sales' TO N'" + path(name + ".mdf") + "', MOVE N'Sales_log' TO N'" +
               path(name + ".ldf") + "'" + options;
    }
    std::string statusOf(const std::string& name) {
        return run("SELECT CAST(DATABASEPROPERTYEX('" + name + "', 'Status') AS nvarchar(128))")
            .resultSets.at(0)
            .rows.at(0)
            .at(0)
            .value_or("");
    }
    bool v2000() const { return GetParam() == ServerVersion::V2000; }

    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<TdsClient> client;
};

INSTANTIATE_TEST_SUITE_P(Versions, Checksums,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005, ServerVersion::V2022),
                         [](const auto& info) { return versionName(info.param); });

// 2000 does not compile a BACKUP with the options 2005 brought; from 2005 on they are taken and
// recorded in the set.
TEST_P(Checksums, CopyOnlyAndChecksumAreTakenFrom2005On) {
    const std::string bak = path("Sales.bak");
    BatchResult r = backup(bak, ", NOFORMAT, COPY_ONLY, CHECKSUM");
    if (v2000()) {
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(r.numbers(), (std::vector<int>{155}));
        EXPECT_EQ(r.messages[0].severity, 15);
        EXPECT_EQ(r.messages[0].text, "'COPY_ONLY' is not a recognized BACKUP option.");
        EXPECT_FALSE(fs::exists(bak));
        BatchResult checksum = backup(bak, ", checksum");
        ASSERT_EQ(checksum.numbers(), (std::vector<int>{155}));
        EXPECT_EQ(checksum.messages[0].text, "'checksum' is not a recognized BACKUP option.");
        return;
    }
    ASSERT_TRUE(r.ok) << r.messages.at(0).text;
    const BackupSetHeader set = listBackupSets(bak).sets.at(0);
    EXPECT_TRUE(set.hasChecksums);
    EXPECT_TRUE(set.copyOnly);
    ASSERT_TRUE(backup(bak).ok);
    EXPECT_FALSE(listBackupSets(bak).sets.at(0).hasChecksums);
    EXPECT_FALSE(listBackupSets(bak).sets.at(0).copyOnly);
}

// A damaged page of the database: WITH CHECKSUM stops at it and writes nothing; without it the
// page is copied as it is, and the backup (without checksums) verifies and restores as before.
TEST_P(Checksums, ADamagedPageFailsABackupWithChecksumOnly) {
    server->emulator().damagePage("Sales", 130);
    const std::string bak = path("Sales.bak");
    if (!v2000()) {
        ASSERT_TRUE(backup(bak).ok);
        const uintmax_t before = fs::file_size(bak);
        auto entries = [&] {
            return std::distance(fs::directory_iterator(server->workDir()), fs::directory_iterator());
        };
        const auto entriesBefore = entries();
        BatchResult r = backup(bak, ", CHECKSUM");
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(r.numbers(), (std::vector<int>{3043, 3013}));
        EXPECT_THAT(r.messages[0].text,
                    ::testing::MatchesRegex("BACKUP 'Sales' detected an error on page \\(1:130\\) in file "
                                            "'.*Sales\\.mdf'\\."));
        EXPECT_EQ(r.messages[1].text, "BACKUP DATABASE is terminating abnormally.");
        // The earlier backup at that path is left as it was, and nothing beside it.
        EXPECT_EQ(fs::file_size(bak), before);
        EXPECT_EQ(entries(), entriesBefore);
    }
    ASSERT_TRUE(backup(bak).ok);
    EXPECT_TRUE(run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "'").ok);
    ASSERT_TRUE(run(restoreAs("Copie", bak)).ok);
    EXPECT_EQ(statusOf("Copie"), "ONLINE");
}

// A byte changed inside a checksummed set: a data page's own checksum finds it (3183), a log
// page has none and the set's checksum finds it (3189); a restore has begun writing by then.
TEST_P(Checksums, DamageInsideASetWithChecksumsIsFoundByVerifyAndRestore) {
    if (v2000())
        GTEST_SKIP() << "2000 writes no checksums";
    struct Case {
        const char* what;
        size_t file;
        std::vector<int> numbers;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a data page",
         0,
         {3183, 3013},
         "RESTORE detected an error on page (1:40) in database \"%s\" as read from the backup set."},
        {"a log page", 1, {3189, 3013}, "Damage to the backup set was detected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bak = path("damaged.bak");
        ASSERT_TRUE(backup(bak, ", COPY_ONLY, CHECKSUM").ok);
        flipByte(bak, pageByte(bak, c.file, c.file == 0 ? 40 : 0, 4000));
        auto text = [&](const std::string& db) {
            std::string t = c.text;
            if (const size_t at = t.find("%s"); at != std::string::npos)
                t.replace(at, 2, db);
            return t;
        };

        BatchResult verify = run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "'");
        EXPECT_FALSE(verify.ok);
        ASSERT_EQ(verify.numbers(), c.numbers);
        EXPECT_EQ(verify.messages[0].text, text("Sales"));
        EXPECT_EQ(verify.messages[1].text, "VERIFY DATABASE is terminating abnormally.");

        BatchResult restore = run(restoreAs("Copie", bak));
        ASSERT_EQ(restore.numbers(), c.numbers);
        EXPECT_EQ(restore.messages[0].text, text("Copie"));
        EXPECT_EQ(restore.messages[1].text, "RESTORE DATABASE is terminating abnormally.");
        EXPECT_EQ(statusOf("Copie"), "RESTORING");

        // NO_CHECKSUM reads it as a set without checksums is read.
        EXPECT_TRUE(run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "' WITH NO_CHECKSUM").ok);
        ASSERT_TRUE(run(restoreAs("Copie", bak, ", NO_CHECKSUM")).ok);
        EXPECT_EQ(statusOf("Copie"), "ONLINE");
    }
}

// Without checksums a damaged page is restored as it is, damage and all; CHECKSUM asked of
// such a set is refused.
TEST_P(Checksums, ASetWithoutChecksumsIsReadAsBefore) {
    const std::string bak = path("plain.bak");
    ASSERT_TRUE(backup(bak).ok);
    flipByte(bak, pageByte(bak, 0, 40, 4000));
    EXPECT_TRUE(run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "'").ok);
    ASSERT_TRUE(run(restoreAs("Copie", bak)).ok);
    EXPECT_EQ(statusOf("Copie"), "ONLINE");
    if (v2000())
        return;
    BatchResult asked = run("RESTORE VERIFYONLY FROM DISK = N'" + bak + "' WITH CHECKSUM");
    ASSERT_EQ(asked.numbers(), (std::vector<int>{3187, 3013}));
    EXPECT_EQ(asked.messages[0].text, "RESTORE WITH CHECKSUM cannot be specified because the backup set does "
                                      "not contain checksum information.");
}

// What RESTORE HEADERONLY lists, one row a set, with the columns of the version.
TEST_P(Checksums, HeaderOnlyShowsEachSetsChecksumsAndCopyOnly) {
    const std::string bak = path("two.bak");
    ASSERT_TRUE(backup(bak).ok);
    const std::string withChecksums = v2000() ? "" : ", COPY_ONLY, CHECKSUM";
    ASSERT_TRUE(run("BACKUP DATABASE [Sales] TO DISK = N'" + bak + "' WITH NOINIT, NAME = N'Sales backup'" +
                    withChecksums)
                    .ok);
    BatchResult r = run("RESTORE HEADERONLY FROM DISK = N'" + bak + "'");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.resultSets.size(), 1u);
    const ResultSet& h = r.resultSets[0];
    const std::map<ServerVersion, std::pair<size_t, const char*>> shape = {
        {ServerVersion::V2000, {33, "Collation"}},
        {ServerVersion::V2005, {51, "BackupSetGUID"}},
        {ServerVersion::V2022, {59, "CompressionAlgorithm"}},
    };
    ASSERT_EQ(h.columns.size(), shape.at(GetParam()).first);
    EXPECT_EQ(h.columns.back(), shape.at(GetParam()).second);
    ASSERT_EQ(h.rows.size(), 2u);
    auto column = [&](const std::string& name) {
        const auto at = std::find(h.columns.begin(), h.columns.end(), name);
        EXPECT_NE(at, h.columns.end()) << name;
        return static_cast<size_t>(at - h.columns.begin());
    };
    EXPECT_EQ(h.rows[1][column("BackupName")], "Sales backup");
    EXPECT_EQ(h.rows[1][column("Position")], "2");
    EXPECT_EQ(h.rows[1][column("DatabaseName")], "Sales");
    if (v2000()) {
        EXPECT_THAT(h.columns, ::testing::Not(::testing::Contains("HasBackupChecksums")));
        return;
    }
    for (const char* name : {"HasBackupChecksums", "IsCopyOnly"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h.rows[0][column(name)], "0");
        EXPECT_EQ(h.rows[1][column(name)], "1");
    }
    EXPECT_EQ(h.rows[1][column("Flags")], "16"); // backup checksums

    BatchResult second = run("RESTORE HEADERONLY FROM DISK = N'" + bak + "' WITH FILE = 2");
    ASSERT_EQ(second.resultSets.at(0).rows.size(), 1u);
    EXPECT_EQ(second.resultSets[0].rows[0][column("Position")], "2");
}

} // namespace

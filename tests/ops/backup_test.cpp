// Back-up of the archiving edition against the emulator: the overwrite question,
// the shrink and the backup as one guarded unit, and the archive step after it.

#include "archive/BackupArchive.h"
#include "emulator/engine/BackupFile.h"
#include "tests/support/HangDetector.h"
#include "tests/support/WindowWithServer.h"
#include "tests/support/ZipReaders.h"

#include <QDir>

namespace {

const QString kDone = QStringLiteral("Backup-ul a fost realizat cu succes.");
const QString kOverwrite = QStringLiteral("Fisierul de back-up exista\r\nDoriti sa-l suprascrieti?");

// Once a run, before the shrink: which version the server is.
const QString kVersionQuery =
    QStringLiteral("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))");
QString ShrinkOf(const QString& name) {
    return "DBCC SHRINKDATABASE (" + name + ", 10)";
}
// From 2005 on (the fixture's server) a copy outside the administrator's chain, with checksums.
QString BackupOf(const QString& name, const QString& path, const QString& setName, bool since2005 = true) {
    return "BACKUP DATABASE " + name + " TO DISK = N'" + path + "' WITH INIT, NOUNLOAD, NAME = N'" + setName +
           "', NOSKIP, STATS = 10, NOFORMAT" + (since2005 ? ", COPY_ONLY, CHECKSUM" : "");
}

class BackUp : public WindowInBackupMode {
protected:
    TempFolder backups;
    QString path;

    void SetUp() override {
        WindowInBackupMode::SetUp();
        path = backups.file("Sales.bak");
        form->edtCaleBak->setText(path);
    }
    void TearDown() override {
        archive::SetNowOverride(QDateTime());
        WindowInBackupMode::TearDown();
    }

    // The pacing points of the click; afterwards the cursor is back and the connection closed.
    long long click() {
        const long long start = ui::ProcessMessagesCount();
        form->sbBackUp->click();
        EXPECT_EQ(ui::ScreenCursor(), ui::crDefault);
        EXPECT_FALSE(form->ADOConnection.Connected());
        return ui::ProcessMessagesCount() - start;
    }

    std::vector<sqlemu::BackupSetHeader> setsIn(const QString& file) const {
        const sqlemu::BackupListing listing = sqlemu::listBackupSets(QFile::encodeName(file).toStdString());
        EXPECT_EQ(listing.error, sqlemu::BackupOpenError::None) << file.toStdString();
        return listing.sets;
    }
};

TEST_F(BackUp, WithNoFileThereItAsksNothingAndTheServerWritesTheSet) {
    pick("Sales");
    dialogs.expectMessage(kDone);

    EXPECT_EQ(click(), 2);

    EXPECT_EQ(statements(),
              (QStringList{kVersionQuery, ShrinkOf("[Sales]"), BackupOf("[Sales]", path, "Sales backup")}));
    EXPECT_EQ(dialogs.texts(), QStringList{kDone});
    const auto sets = setsIn(path);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].databaseName, "Sales");
    EXPECT_EQ(sets[0].setName, "Sales backup");
    // Zip is not ticked: the file stays where the server wrote it.
    EXPECT_EQ(backups.entries(), QStringList{"Sales.bak"});
    // Saved although the back-up does not use the data folder; the list unchanged.
    EXPECT_EQ(dir.read("backup.ini"), "CaleFisiereBD=/srv/data/\r\n"
                                      "CaleFisierBak=" +
                                          path.toUtf8() +
                                          "\r\n"
                                          "DataBases=Contabilitate,Salarii\r\n"
                                          "Server=" +
                                          serverAddress().toUtf8() + "\r\n");
}

TEST_F(BackUp, AFileThereIsOverwrittenOnlyAfterYes) {
    pick("Sales");
    backups.write("Sales.bak", "not a backup, but the user's");

    dialogs.answerConfirm(false, kOverwrite);
    EXPECT_EQ(click(), 1);
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(backups.read("Sales.bak"), "not a backup, but the user's");
    EXPECT_EQ(dir.read("backup.ini"), before);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, ui::DialogKind::Confirmation);
    EXPECT_EQ(dialogs.shown()[0].caption, "Confirm");

    dialogs.clear();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kDone);
    // Before the question, after Yes, and around the success message.
    EXPECT_EQ(click(), 4);
    EXPECT_EQ(statements(),
              (QStringList{kVersionQuery, ShrinkOf("[Sales]"), BackupOf("[Sales]", path, "Sales backup")}));
    // INIT: the sets that were there are gone, the new one alone is left.
    dialogs.clear();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kDone);
    click();
    EXPECT_EQ(setsIn(path).size(), 1u);
}

TEST_F(BackUp, AFailingShrinkShowsOneMessageAndSendsNoBackup) {
    const std::string text = "The database could not be exclusively locked to perform the operation";
    server->failStatement({"SHRINKDATABASE", 1, {{5030, 16, 1, text}}});
    pick("Sales");
    dialogs.expectMessage(QString::fromStdString(text));

    click();

    EXPECT_EQ(dialogs.texts(), QStringList{QString::fromStdString(text)});
    EXPECT_EQ(statements(), (QStringList{kVersionQuery, ShrinkOf("[Sales]")}));
    EXPECT_EQ(backups.entries(), QStringList{});
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(BackUp, AFailingBackupLeavesTheDatabaseShrunkAndRunsNoArchiveStep) {
    const std::string text = "Cannot open backup device. Operating system error 5(Access is denied.).";
    server->failStatement({"BACKUP DATABASE", 1, {{3201, 16, 1, text}}});
    pick("Sales");
    form->cbZip->setChecked(true);
    backups.write("Sales.bak", "an older backup");
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(QString::fromStdString(text));

    click();

    EXPECT_EQ(statements(),
              (QStringList{kVersionQuery, ShrinkOf("[Sales]"), BackupOf("[Sales]", path, "Sales backup")}));
    EXPECT_EQ(dialogs.texts(), (QStringList{kOverwrite, QString::fromStdString(text)}));
    EXPECT_EQ(backups.entries(), QStringList{"Sales.bak"});
    EXPECT_EQ(backups.read("Sales.bak"), "an older backup");
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(BackUp, BracketsAndQuotesReachTheServerAsOneIdentifierAndOneLiteral) {
    server->engine().ensureDatabase("Sales]'Q", 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->clearStatementLog();
    pick("Sales]'Q");
    path = backups.file("O'Brien.bak");
    form->edtCaleBak->setText(path);
    dialogs.expectMessage(kDone);

    click();

    QString literalPath = path;
    literalPath.replace("'", "''");
    EXPECT_EQ(statements(), (QStringList{kVersionQuery, ShrinkOf("[Sales]]'Q]"),
                                         BackupOf("[Sales]]'Q]", literalPath, "Sales]''Q backup")}));
    const auto sets = setsIn(path);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].databaseName, "Sales]'Q");
    EXPECT_EQ(sets[0].setName, "Sales]'Q backup");
}

TEST_F(BackUp, TheServersProgressReachesTheConnectionsMessageCallbackAsItComes) {
    pick("Sales");
    QStringList seen;
    form->ADOConnection.SetMessageCallback(
        [&](const ops::DatabaseMessage& m) { seen << QString::fromStdString(m.text); });
    dialogs.expectMessage(kDone);

    click();

    QStringList percents;
    for (const QString& text : seen)
        if (text.endsWith(" percent processed."))
            percents << text;
    QStringList expected;
    for (int p = 10; p <= 100; p += 10)
        expected << QString::number(p) + " percent processed.";
    EXPECT_EQ(percents, expected);
}

TEST_F(BackUp, WithZipTickedOnlyTheTimeStampedArchiveRemains) {
    pick("Sales");
    form->cbZip->setChecked(true);
    archive::SetNowOverride(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 7)));
    std::vector<uint64_t> progress;
    form->Zip1.OnProgress = [&](uint64_t bytes) { progress.push_back(bytes); };
    dialogs.expectMessage(kDone);

    EXPECT_EQ(click(), 2);

    EXPECT_EQ(dialogs.texts(), QStringList{kDone});
    EXPECT_EQ(backups.entries(), QStringList{"Sales_20240131_142507.zip"});
    const QString zip = backups.file("Sales_20240131_142507.zip");
    const ToolRun unzip = UnzipTest(zip);
    EXPECT_TRUE(unzip.ok) << unzip.output.toStdString();
    const ZipListing z = PythonZipListing(zip);
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].name, "Sales.bak");
    EXPECT_EQ(z.entries[0].method, 8);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(static_cast<qint64>(progress.back()), z.entries[0].size);
}

TEST_F(BackUp, ABackupTheServerWritesAgainWhileTheArchiveIsMadeIsKept) {
    pick("Sales");
    form->cbZip->setChecked(true);
    archive::SetNowOverride(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 7)));
    // The server writes its backup beside the file and renames it into place.
    TempFolder copies;
    bool again = false;
    const auto previous = form->Zip1.OnProgress;
    form->Zip1.OnProgress = [&](uint64_t bytes) {
        if (!again) {
            again = true;
            copies.write("first.bak", backups.read("Sales.bak"));
            adminConnection()->Execute("BACKUP DATABASE [Sales] TO DISK = N'" + path.toStdString() +
                                       "' WITH INIT, NAME = N'Sales again'");
        }
        previous(bytes);
    };
    const QString failed = QStringLiteral("A intervenit o eroare. Verificati parametrii!");
    dialogs.expectMessage(failed);

    click();

    EXPECT_EQ(dialogs.texts(), QStringList{failed});
    ASSERT_TRUE(again);
    EXPECT_EQ(backups.entries(), (QStringList{"Sales.bak", "Sales_20240131_142507.zip"}));
    const auto sets = setsIn(path);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].setName, "Sales again");
    EXPECT_EQ(
        ReadersFaults(backups.file("Sales_20240131_142507.zip"), {{"Sales.bak", copies.file("first.bak")}}),
        "");
}

TEST_F(BackUp, APathInWindowsFormIsNotLookedForHere) {
    // Even a file of that very name in the current folder asks nothing: the path is the server's.
    TempFolder here;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(here.path()));
    here.write("C:\\Backups\\Sales.bak", "a file of this machine");
    const std::string text = "Cannot open backup device 'C:\\Backups\\Sales.bak'.";
    server->failStatement({"BACKUP DATABASE", 1, {{3201, 16, 1, text}}});
    pick("Sales");
    form->edtCaleBak->setText("C:\\Backups\\Sales.bak");
    dialogs.expectMessage(QString::fromStdString(text));

    click();
    QDir::setCurrent(previous);

    EXPECT_EQ(dialogs.texts(), QStringList{QString::fromStdString(text)});
    EXPECT_EQ(count(BackupOf("[Sales]", "C:\\Backups\\Sales.bak", "Sales backup")), 1);
}

// The overwrite question is for a file of this machine at the backup path: a text
// that begins with "/" is this machine's whatever it holds, a Windows-form text is
// the server's even when this machine has a file of that name, and a folder is no file.
TEST_F(BackUp, TheOverwriteQuestionComesForAFileOfThisMachineAlone) {
    TempFolder here;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(here.path()));
    here.write("D:\\x", "a file of this machine");
    here.write("\\\\srv\\s\\x.bak", "a file of this machine");
    backups.write("old\\Sales.bak", "the user's");
    ASSERT_TRUE(QDir(backups.path()).mkdir("folder.bak"));
    struct Case {
        QString path;
        bool asked;
    };
    const std::vector<Case> cases = {
        {backups.file("old\\Sales.bak"), true},
        {"D:\\x", false},
        {"\\\\srv\\s\\x.bak", false},
        {backups.file("folder.bak"), false},
    };
    // The server refuses each backup, so that nothing is written anywhere.
    const std::string refused = "Cannot open backup device.";
    pick("Sales");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        dialogs.clear();
        server->failStatement({"BACKUP DATABASE", 1, {{3201, 16, 1, refused}}});
        form->edtCaleBak->setText(c.path);
        if (c.asked)
            dialogs.answerConfirm(true, kOverwrite);
        dialogs.expectMessage(QString::fromStdString(refused));

        click();

        EXPECT_EQ(dialogs.pending(), 0u);
    }
    QDir::setCurrent(previous);
    EXPECT_EQ(backups.read("old\\Sales.bak"), "the user's");
    EXPECT_EQ(here.entries(), (QStringList{"D:\\x", "\\\\srv\\s\\x.bak"}));
}

// A page of Sales's data file whose bytes no longer fit its checksum. The emulator's shrink moves
// no pages and reads none, so the shrink succeeds and the backup's own check finds the page.
TEST_F(BackUp, ADamagedPageFailsTheBackupWithTheServersTextAndNoArchiveIsMade) {
    server->damagePage("Sales", 100);
    pick("Sales");
    form->cbZip->setChecked(true);
    const QString text =
        "BACKUP 'Sales' detected an error on page (1:100) in file '" + state.file("data/Sales.mdf") + "'.";
    dialogs.expectMessage(text);

    click();

    EXPECT_EQ(statements(),
              (QStringList{kVersionQuery, ShrinkOf("[Sales]"), BackupOf("[Sales]", path, "Sales backup")}));
    EXPECT_EQ(dialogs.texts(), QStringList{text});
    EXPECT_EQ(backups.entries(), QStringList{});
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// The server's own version decides the statement, not the window's "SQL Server" choice (here
// "2000", the first-run default, for every server).
struct VersionCase {
    const char* name;
    sqlemu::ServerVersion version;
    bool since2005;
};

class BackUpOnEachVersion : public BackUp, public ::testing::WithParamInterface<VersionCase> {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override { config.version = GetParam().version; }
};

TEST_P(BackUpOnEachVersion, From2005OnTheBackupIsACopyWithChecksums) {
    ASSERT_EQ(form->RadioGroup1->ItemIndex(), 0);
    pick("Sales");
    dialogs.expectMessage(kDone);

    click();

    EXPECT_EQ(statements(), (QStringList{kVersionQuery, ShrinkOf("[Sales]"),
                                         BackupOf("[Sales]", path, "Sales backup", GetParam().since2005)}));
    const auto sets = setsIn(path);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].hasChecksums, GetParam().since2005);
    EXPECT_EQ(sets[0].copyOnly, GetParam().since2005);
}

INSTANTIATE_TEST_SUITE_P(Versions, BackUpOnEachVersion,
                         ::testing::Values(VersionCase{"Sql2000", sqlemu::ServerVersion::V2000, false},
                                           VersionCase{"Sql2005", sqlemu::ServerVersion::V2005, true},
                                           VersionCase{"Sql2022", sqlemu::ServerVersion::V2022, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The backup statement waits for the server as long as it takes: stopped part-way, INIT would
// already have overwritten the file. The shrink before it keeps the connection's time-out.
TEST_F(BackUp, TheBackupOutlastsTheCommandTimeOutWhichTheShrinkKeeps) {
    using namespace std::chrono_literals;
    pick("Sales");
    form->ADOConnection.SetCommandTimeout(1);
    HangDetector watchdog(60s, "a back-up past its command time-out");
    // Silent for longer than the time-out before it starts.
    server->delayStatement("BACKUP DATABASE", 2500ms);
    dialogs.expectMessage(kDone);

    click();

    EXPECT_EQ(dialogs.texts(), QStringList{kDone});
    EXPECT_EQ(setsIn(path).size(), 1u);

    server->clearFaults();
    server->delayStatement("SHRINKDATABASE", 60s);
    const QString timedOut = QStringLiteral("Adaptive Server connection timed out");
    dialogs.clear();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(timedOut);
    server->clearStatementLog();

    click();

    EXPECT_EQ(dialogs.texts(), (QStringList{kOverwrite, timedOut}));
    EXPECT_EQ(statements(), (QStringList{kVersionQuery, ShrinkOf("[Sales]")}));
    EXPECT_EQ(form->ADOConnection.CommandTimeout(), 1);
}

TEST_F(BackUp, WithNoDatabaseChosenNothingIsAskedOrSent) {
    backups.write("Sales.bak", "kept");
    dialogs.expectMessage("Alegeti o baza de date.");

    click();

    EXPECT_EQ(dialogs.texts(), QStringList{"Alegeti o baza de date."});
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

} // namespace

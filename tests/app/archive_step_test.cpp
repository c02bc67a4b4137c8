// The archive step of the archiving edition: the archive's name, and the three
// ways a step ends, on a backup file a test puts in place of the server's.

#include "app/Unit1.h"
#include "archive/ArchiveStep.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"
#include "ui/Application.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

const QString kDone = QStringLiteral("Backup-ul a fost realizat cu succes.");
const QString kFailed = QStringLiteral("A intervenit o eroare. Verificati parametrii!");
const QDateTime kWhen(QDate(2024, 1, 31), QTime(14, 25, 7));

TEST(ArchiveName, FolderNameWithoutItsLastExtensionStampAndZip) {
    struct Case {
        const char* backup;
        const char* archive;
    };
    const Case cases[] = {
        {"C:\\Backups\\Sales.bak", "C:\\Backups\\Sales_20240131_142507.zip"},
        {"C:\\Backups\\Sales.2024.bak", "C:\\Backups\\Sales.2024_20240131_142507.zip"},
        {"C:\\Backups\\Sales", "C:\\Backups\\Sales_20240131_142507.zip"},
        {"/srv/backups/Sales.bak", "/srv/backups/Sales_20240131_142507.zip"},
        {"/srv/v1.2/Sales", "/srv/v1.2/Sales_20240131_142507.zip"},
        {"D:Sales.bak", "D:Sales_20240131_142507.zip"},
        {"Sales.bak", "Sales_20240131_142507.zip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archive::ArchiveName(QString::fromUtf8(c.backup), kWhen), QString::fromUtf8(c.archive))
            << c.backup;
    EXPECT_EQ(archive::ArchiveName("Sales.bak", QDateTime(QDate(2025, 3, 1), QTime(9, 5, 3))),
              "Sales_20250301_090503.zip");
}

class ArchiveStep : public ::testing::Test {
protected:
    TempFolder home; // backup.ini
    TempFolder backups;
    ScriptedDialogs dialogs;
    FormInFolder<TForm1> form;
    QByteArray bytes;

    void SetUp() override {
        form = CreateFormIn<TForm1>(home.path());
        archive::SetNowOverride(kWhen);
        bytes = QByteArray("TAPE") + QByteArray(300000, 'x') + QByteArray("Sales backup");
    }
    void TearDown() override {
        archive::SetNowOverride(QDateTime());
        archive::SetRemoveFileOverride(nullptr);
    }

    // The step on that backup path; the pacing points on both sides of its one message.
    void step(const QString& backupPath, const QString& message) {
        form->edtCaleBak->setText(backupPath);
        dialogs.expectMessage(message);
        const long long before = ui::ProcessMessagesCount();
        form->ArchiveStep();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].pacing, before + 1);
        EXPECT_EQ(ui::ProcessMessagesCount(), before + 2);
    }
};

TEST_F(ArchiveStep, StoredAndDeletedLeavesOnlyTheArchive) {
    backups.write("Sales.bak", bytes);
    step(backups.file("Sales.bak"), kDone);

    EXPECT_EQ(backups.entries(), QStringList{"Sales_20240131_142507.zip"});
    const QString zip = backups.file("Sales_20240131_142507.zip");
    EXPECT_TRUE(UnzipTest(zip).ok) << UnzipTest(zip).output.toStdString();
    const ZipListing z = PythonZipListing(zip);
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].name, "Sales.bak");
    EXPECT_EQ(z.entries[0].size, bytes.size());
    EXPECT_EQ(z.testzip, "");
}

TEST_F(ArchiveStep, StoredNotDeletedKeepsBoth) {
    backups.write("Sales.bak", bytes);
    QString asked;
    archive::SetRemoveFileOverride([&](const QString& path, const FileIdentity&) {
        asked = path;
        return false;
    });
    step(backups.file("Sales.bak"), kFailed);

    EXPECT_EQ(asked, backups.file("Sales.bak"));
    EXPECT_EQ(backups.entries(), (QStringList{"Sales.bak", "Sales_20240131_142507.zip"}));
    EXPECT_EQ(backups.read("Sales.bak"), bytes);
    EXPECT_TRUE(UnzipTest(backups.file("Sales_20240131_142507.zip")).ok);
}

TEST_F(ArchiveStep, NothingStoredLeavesTheBackupFileAndNoArchive) {
    SetMode(backups.path(), 0755);
    ASSERT_TRUE(QDir(backups.path()).mkdir("locked"));
    backups.write("locked/Sales.bak", bytes);
    SetMode(backups.file("locked"), 0555);
    ASSERT_TRUE(QDir(backups.path()).mkdir("Folder.bak"));
    const QStringList before = backups.entries();
    const QStringList here =
        QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    step(backups.file("Missing.bak"), kFailed);
    dialogs.clear();
    step(backups.file("Folder.bak"), kFailed);
    dialogs.clear();
    // A place only the server's machine sees: nothing is looked for, or written, here.
    step("C:\\Backups\\Sales.bak", kFailed);
    dialogs.clear();
    {
        WithoutRootRights nobody;
        step(backups.file("locked/Sales.bak"), kFailed);
    }

    EXPECT_EQ(backups.entries(), before);
    EXPECT_EQ(QDir(backups.file("locked")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Sales.bak"});
    EXPECT_EQ(backups.read("locked/Sales.bak"), bytes);
    EXPECT_EQ(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), here);
    SetMode(backups.file("locked"), 0755);
}

} // namespace

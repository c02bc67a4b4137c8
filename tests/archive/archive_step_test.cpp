// The archive step of the archiving edition: the archive's name, and the three
// ways a step ends, on a backup file a test puts in place of the server's.

#include "app/Unit1.h"
#include "archive/BackupArchive.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WriterHooksScope.h"
#include "tests/support/ZipReaders.h"
#include "ui/Application.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

const QString kDone = QStringLiteral("Backup-ul a fost realizat cu succes.");
const QString kFailed = QStringLiteral("A intervenit o eroare. Verificati parametrii!");
const QDateTime kWhen(QDate(2024, 1, 31), QTime(14, 25, 7));
const QString kArchive = QStringLiteral("Sales_20240131_142507.zip");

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

    // A copy of the backup's bytes as they are now, outside the backup folder, to compare the archive with.
    QString keepCopy() {
        originals.write("Sales.bak", backups.read("Sales.bak"));
        return originals.file("Sales.bak");
    }
    TempFolder originals;

    // The step on that backup path; the pacing points on both sides of its one message.
    void step(const QString& backupPath, const QString& message) {
        form->edtCaleBak->setText(backupPath);
        dialogs.expectMessage(message);
        const long long before = ui::ProcessMessagesCount();
        form->ArchiveStep(backupPath);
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
    archive::SetRemoveFileOverride([&](const QString& path, const archive::FileIdentity&) {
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

// Whether the archive was written to an unnamed file or to a named one beside the backup (a file
// system without unnamed files; and, once checked, an archive that replaces another), a step that
// fails leaves no file of its own behind.
TEST_F(ArchiveStep, NothingStoredLeavesABackupThatCouldHaveBeenDeleted) {
    struct Case {
        const char* what;
        std::function<void(WriterHooksScope&)> arrange;
        bool replacesAnArchive = false;
    };
    const Case cases[] = {
        {"a folder at the archive's name",
         [&](WriterHooksScope&) { ASSERT_TRUE(QDir(backups.path()).mkdir(kArchive)); }},
        {"a flush that fails",
         [](WriterHooksScope& hooks) {
             hooks->flush = [](int) {
                 errno = EIO;
                 return -1;
             };
         }},
        {"an archive that does not read back as written",
         [](WriterHooksScope& hooks) {
             hooks->readBack = [](uint64_t offset, uint8_t* bytes, size_t) {
                 if (offset == 0)
                     bytes[0] ^= 1;
             };
         }},
        {"an archive replaced whose name is taken by a folder once it is checked",
         [&](WriterHooksScope& hooks) {
             hooks->stage = [&](archive::Stage stage) {
                 if (stage != archive::Stage::Checked)
                     return;
                 ASSERT_TRUE(QFile::remove(backups.file(kArchive)));
                 ASSERT_TRUE(QDir(backups.path()).mkpath(kArchive + "/kept"));
             };
         },
         true},
    };
    for (const bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (unnamed ? "" : ", a named temporary file"));
            backups.write("Sales.bak", bytes);
            if (c.replacesAnArchive) {
                const ToolRun made =
                    RunTool("/usr/bin/python3", {"-c",
                                                 "import sys, zipfile\n"
                                                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                 "    z.writestr('notes.txt', 'kept')\n",
                                                 backups.file(kArchive)});
                ASSERT_TRUE(made.ok) << made.output.toStdString();
            }
            WriterHooksScope hooks;
            hooks->refuseUnnamedFiles = !unnamed;
            c.arrange(hooks);
            step(backups.file("Sales.bak"), kFailed);
            dialogs.clear();
            EXPECT_TRUE(backups.read("Sales.bak") == bytes);
            QStringList left = backups.entries();
            left.removeAll(kArchive);
            EXPECT_EQ(left, QStringList{"Sales.bak"}) << "a failed step left a file of its own";
            EXPECT_FALSE(QFileInfo(backups.file(kArchive)).isFile());
            QDir(backups.file(kArchive)).removeRecursively();
        }
    }
}

TEST_F(ArchiveStep, ABackupPutAtThePathWhileTheStepRunsIsKept) {
    // Written beside it and renamed into place, as the server writes a backup; moved there with mv.
    for (const bool withMv : {false, true}) {
        SCOPED_TRACE(withMv ? "mv" : "rename");
        backups.write("Sales.bak", bytes);
        const QString first = keepCopy();
        const QByteArray second = QByteArray("TAPE") + QByteArray(200000, 'y') + "the next backup";
        backups.write("Sales.bak.new", second);
        bool replaced = false;
        const auto previous = form->Zip1.OnProgress;
        form->Zip1.OnProgress = [&](uint64_t read) {
            if (!replaced) {
                replaced = true;
                const QString from = backups.file("Sales.bak.new");
                const QString to = backups.file("Sales.bak");
                if (withMv)
                    EXPECT_TRUE(RunTool("mv", {from, to}).ok);
                else
                    EXPECT_EQ(
                        std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()),
                        0);
            }
            previous(read);
        };
        step(backups.file("Sales.bak"), kFailed);
        dialogs.clear();
        form->Zip1.OnProgress = previous;

        ASSERT_TRUE(replaced);
        EXPECT_EQ(backups.entries(), (QStringList{"Sales.bak", kArchive}));
        EXPECT_TRUE(backups.read("Sales.bak") == second);
        EXPECT_EQ(ReadersFaults(backups.file(kArchive), {{"Sales.bak", first}}), "");
        QFile::remove(backups.file(kArchive));
    }
}

TEST_F(ArchiveStep, ABackupWrittenToAfterItWasReadIsKept) {
    using archive::Stage;
    // In place, as many bytes over its own, after the last read: while the archive is
    // finished, flushed, checked and put in place; and another file renamed over it at the end.
    struct Case {
        Stage stage;
        bool inPlace;
    };
    const Case cases[] = {{Stage::DirectoryWritten, true},
                          {Stage::Flushed, true},
                          {Stage::Checked, true},
                          {Stage::Committed, true},
                          {Stage::Committed, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "stage " << static_cast<int>(c.stage) << (c.inPlace ? " in place" : " renamed"));
        backups.write("Sales.bak", bytes);
        const QString first = keepCopy();
        WaitTillFileTimesArePast(backups.file("Sales.bak"));
        QByteArray after = bytes;
        after.replace(4, 5, "LATER");
        WriterHooksScope hooks;
        hooks->stage = [&](Stage stage) {
            if (stage != c.stage)
                return;
            if (c.inPlace) {
                QFile f(backups.file("Sales.bak"));
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                ASSERT_TRUE(f.seek(4));
                f.write("LATER");
            } else {
                backups.write("Sales.bak.new", after);
                ASSERT_EQ(std::rename(QFile::encodeName(backups.file("Sales.bak.new")).constData(),
                                      QFile::encodeName(backups.file("Sales.bak")).constData()),
                          0);
            }
        };
        step(backups.file("Sales.bak"), kFailed);
        dialogs.clear();

        EXPECT_EQ(backups.entries(), (QStringList{"Sales.bak", kArchive}));
        EXPECT_TRUE(backups.read("Sales.bak") == after);
        EXPECT_EQ(ReadersFaults(backups.file(kArchive), {{"Sales.bak", first}}), "");
        QFile::remove(backups.file(kArchive));
    }
}

// A step killed at each of its stages leaves the backup, and beside it at most an
// archive that is complete and checked.
enum class Kill { MidData, DirectoryWritten, Flushed, Checked, Linked, Committed, AfterTheDelete };
struct KillCase {
    const char* name;
    Kill when;
    bool existingArchive; // the step adds to an archive already at its name
};

class KilledArchiveStep : public ArchiveStep, public ::testing::WithParamInterface<KillCase> {};

// The child of a death test is this program started again, which runs the test
// from its start: it finds the parent's backup folder here.
constexpr const char* kSharedFolder = "VELKORA_KILLED_STEP_FOLDER";

TEST_P(KilledArchiveStep, LeavesTheBackupAndAtMostACheckedArchive) {
    const KillCase& c = GetParam();
    const bool child = qEnvironmentVariableIsSet(kSharedFolder);
    const QString folder = child ? qEnvironmentVariable(kSharedFolder) : backups.path();
    const QString backup = folder + "/Sales.bak";
    QByteArray before;
    if (!child) {
        backups.write("Sales.bak", bytes);
        keepCopy();
        if (c.existingArchive) {
            backups.write("notes.txt", "kept with the backups");
            const ToolRun made =
                RunTool("/usr/bin/python3", {"-c",
                                             "import sys, zipfile\n"
                                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                             "    z.write(sys.argv[2], 'notes.txt')\n",
                                             backups.file(kArchive), backups.file("notes.txt")});
            ASSERT_TRUE(made.ok) << made.output.toStdString();
            QFile::remove(backups.file("notes.txt"));
            before = backups.read(kArchive);
        }
        qputenv(kSharedFolder, folder.toUtf8());
    }

    WriterHooksScope hooks;
    // The child's own temporary folders go first: nothing of the child cleans up after a kill.
    const auto kill = [this](auto&&...) {
        for (const TempFolder* own : {&home, &backups, &originals})
            QDir(own->path()).removeRecursively();
        std::raise(SIGKILL);
    };
    switch (c.when) {
    case Kill::MidData:
        form->Zip1.OnProgress = kill;
        break;
    case Kill::AfterTheDelete:
        archive::SetRemoveFileOverride([kill](const QString& path, const archive::FileIdentity& stored) {
            archive::RemoveIfUnchanged(QFile::encodeName(path).toStdString(), stored);
            kill();
            return true;
        });
        break;
    default:
        hooks->stage = [kill, when = c.when](archive::Stage stage) {
            const Kill at[] = {Kill::DirectoryWritten, Kill::Flushed, Kill::Checked, Kill::Linked,
                               Kill::Committed};
            if (at[static_cast<int>(stage)] == when)
                kill();
        };
    }
    form->edtCaleBak->setText(backup);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(form->ArchiveStep(backup), ::testing::KilledBySignal(SIGKILL), "");
    qunsetenv(kSharedFolder);

    const bool committed = c.when == Kill::Committed || c.when == Kill::AfterTheDelete;
    QStringList expected;
    if (c.when != Kill::AfterTheDelete)
        expected << "Sales.bak";
    if (committed || c.existingArchive)
        expected << kArchive;
    QStringList left = backups.entries();
    if (c.when == Kill::Linked) {
        // The one instant that leaves a file: the checked archive linked beside the one it replaces.
        const QStringList linked = left.filter(
            QRegularExpression("^" + QRegularExpression::escape(kArchive) + "\\.[0-9a-f]{8}\\.tmp$"));
        ASSERT_EQ(linked.size(), 1) << left.join(", ").toStdString();
        EXPECT_EQ(ReadersFaults(backups.file(linked[0]), {{"Sales.bak", originals.file("Sales.bak")}}), "");
        left.removeAll(linked[0]);
    }
    EXPECT_EQ(left, expected);
    if (c.when != Kill::AfterTheDelete) {
        EXPECT_TRUE(backups.read("Sales.bak") == bytes);
    }
    if (committed) {
        EXPECT_EQ(ReadersFaults(backups.file(kArchive), {{"Sales.bak", originals.file("Sales.bak")}}), "");
    } else if (c.existingArchive) {
        EXPECT_TRUE(backups.read(kArchive) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(EachStage, KilledArchiveStep,
                         ::testing::Values(KillCase{"NewMidData", Kill::MidData, false},
                                           KillCase{"NewDirectoryWritten", Kill::DirectoryWritten, false},
                                           KillCase{"NewFlushed", Kill::Flushed, false},
                                           KillCase{"NewChecked", Kill::Checked, false},
                                           KillCase{"NewCommitted", Kill::Committed, false},
                                           KillCase{"NewAfterTheDelete", Kill::AfterTheDelete, false},
                                           KillCase{"AddedToMidData", Kill::MidData, true},
                                           KillCase{"AddedToFlushed", Kill::Flushed, true},
                                           KillCase{"AddedToLinked", Kill::Linked, true},
                                           KillCase{"AddedToCommitted", Kill::Committed, true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

// A restore whose backup file is an archive (the archiving edition): the backup
// unpacked beside it for the server and deleted at the end, an archive it cannot
// take ending the run before the file list with nothing left, and a close
// request during the extraction ending the run and the window at once.

#include "archive/BackupArchive.h"
#include "archive/ZipExtract.h"
#include "tests/app/LiveWindow.h"
#include "tests/support/HangDetector.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/WindowWithServer.h"
#include "tests/support/ZipReaders.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The window's resting title; a test finds it here again once the extraction's percentages are
// gone.
const QString kCaption = QStringLiteral("Velkora  -  NG 1.0");
const QString kOverwrite = QStringLiteral("Baza de date exista\r\nDoriti sa fie restaurata?");
const QString kRestored = QStringLiteral("Baza de date a fost restaurata.");
const QString kBackedUp = QStringLiteral("Backup-ul a fost realizat cu succes.");
// The name follows from the backup file and the time SetUp pins: Sales.bak at 2024-01-31 14:25:07
// gives Sales_20240131_142507.zip.
const QString kArchive = QStringLiteral("Sales_20240131_142507.zip");

// Writes a text as an SQL string literal by doubling its single quotes, so O'Brien becomes
// 'O''Brien'. The N prefix is left to the caller.
QString quoted(QString text) {
    return u'\'' + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}

// Starts each test from an archive that the window itself made: SetUp runs a real back-up with Zip
// ticked, switches back to restore mode and fills the form for a restore into the new name "Nou".
// A test then changes the archive, the path or the name, clicks Restore and compares the recorded
// story, the files left beside the archive and the server's databases.
class RestoreFromArchive : public WindowWithServer {
protected:
    TempFolder files;
    QString data;
    QString zip; // the archive the back-up made

    void SetUp() override {
        WindowWithServer::SetUp();
        data = files.file("data");
        ASSERT_TRUE(QDir().mkpath(data));
        createForm();
        // A back-up with Zip ticked, as the user makes one.
        intoBackupMode();
        pick("Sales");
        form->edtCaleBak->setText(files.file("Sales.bak"));
        form->cbZip->setChecked(true);
        // The clock is pinned only around the click, because the archive's name carries the time
        // and the tests need to know it beforehand.
        archive::SetNowOverride(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 7)));
        dialogs.expectMessage(kBackedUp);
        form->sbBackUp->click();
        archive::SetNowOverride(QDateTime());
        ASSERT_EQ(dialogs.texts(), QStringList{kBackedUp});
        dialogs.clear();
        zip = files.file(kArchive);
        // Only the archive may remain: a Sales.bak left here would spoil the later checks that a
        // restore leaves nothing behind.
        ASSERT_EQ(backupsLeft(), QStringList{kArchive});
        // Unticking returns the window to restore mode. The fields are filled after it, since the
        // back-up left the path of Sales.bak in the backup box.
        form->cbBackUp->click();
        ASSERT_FALSE(form->cbBackUp->isChecked());

        form->edtCaleBD->setText(data);
        form->edtCaleBak->setText(zip);
        form->ComboBox1->setEditText("Nou");
        server->clearStatementLog();
    }
    void TearDown() override {
        // The hook outlives a test, while the lambdas put in it refer to the test's locals.
        // Clearing it here also covers a test that an ASSERT ended early.
        archive::ExtractChunkHook() = nullptr;
        WindowWithServer::TearDown();
    }

    // The files beside the archive (the data folder aside).
    QStringList backupsLeft() const {
        QStringList names = files.entries();
        names.removeAll("data");
        return names;
    }

    // The file that the statements of a run named as the backup, one and the same in each.
    QString unpackedNamed(const QStringList& story) const {
        // Matches the file list, the check and the restore alike, with or without the N prefix.
        // The capture stops at the first single quote, so it suits paths that contain none.
        static const QRegularExpression named("FROM DISK = N?'([^']*)'");
        QStringList paths;
        for (const QString& line : story)
            if (const QRegularExpressionMatch m = named.match(line); m.hasMatch())
                paths << m.captured(1);
        paths.removeDuplicates();
        // A failure here does not stop the test; with no path found, the caller gets an empty
        // string.
        EXPECT_EQ(paths.size(), 1) << paths.join(" | ").toStdString();
        return paths.value(0);
    }

    // Gives the server's error for entering the database, or an empty string when it can be used.
    // The same batch goes back to master, so that this session does not stay in the database and
    // hold it against a later restore.
    std::string whenUsed(const QString& name) const {
        try {
            adminConnection()->Execute(("USE [" + name + "] USE [master]").toStdString());
        } catch (const ops::DatabaseError& e) {
            return e.what();
        }
        return {};
    }

    // A story that the lookup ends, with the extraction's error.
    QStringList endedAfterTheLookup(const QString& name, const QStringList& between,
                                    const QString& error) const {
        // The whole story of a run that the extraction stops. It has neither CREATE DATABASE nor
        // RESTORE FILELISTONLY, so comparing with it also proves that the archive is unpacked
        // before the server is asked to change anything. What happens between the lookup and the
        // error, such as the overwrite question, comes in through between.
        return QStringList{"pacing", "sql: SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))",
                           "sql: SELECT * FROM sysdatabases WHERE name = N" + quoted(name)} +
               between + QStringList{"pacing", "message: " + error, "pacing"};
    }
};

TEST_F(RestoreFromArchive, IntoANewNameAndOverTheExistingDatabaseFromTheUnpackedFile) {
    // A name such as Sales_20240131_142507.restore-0a1b2c3d.bak, in the archive's own folder. The
    // path is escaped because its dots would otherwise match any character.
    const QRegularExpression unpackedName(
        "^" + QRegularExpression::escape(files.file("Sales_20240131_142507.restore-")) +
        "[0-9a-f]{8}\\.bak$");

    dialogs.expectMessage(kRestored);
    const QStringList intoNew = story(form->sbRestore);
    EXPECT_EQ(dialogs.texts(), QStringList{kRestored});
    const QString first = unpackedNamed(intoNew);
    EXPECT_TRUE(unpackedName.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(intoNew.contains("sql: RESTORE FILELISTONLY FROM DISK = N" + quoted(first)));
    // The server must hear of the unpacked file alone, never of the archive.
    EXPECT_FALSE(intoNew.join('\n').contains(kArchive));
    EXPECT_EQ(backupsLeft(), QStringList{kArchive});
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(whenUsed("Nou"), "");

    // The second run uses the same window; without the clear, texts() would still hold the first
    // run's message.
    dialogs.clear();
    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);
    const QStringList over = story(form->sbRestore);
    EXPECT_EQ(dialogs.texts(), (QStringList{kOverwrite, kRestored}));
    const QString second = unpackedNamed(over);
    EXPECT_TRUE(unpackedName.match(second).hasMatch()) << second.toStdString();
    // The check belongs to the overwriting run, and it too must read the unpacked file.
    EXPECT_TRUE(over.contains("sql: RESTORE VERIFYONLY FROM DISK = N" + quoted(second)));
    EXPECT_EQ(backupsLeft(), QStringList{kArchive});
    EXPECT_EQ(whenUsed("Sales"), "");
}

TEST_F(RestoreFromArchive, ArchivesOfOtherToolsRestoreToo) {
    const QString backup = files.file("Sales.bak");
    // Takes the backup out of the archive again as raw material for the other tools, then drops
    // the archive. Sales.bak therefore stays in the folder and is expected beside Other.zip after
    // each restore.
    ASSERT_TRUE(RunTool("unzip", {"-q", "-o", zip, "-d", files.path()}).ok);
    ASSERT_TRUE(QFile::remove(zip));
    struct Case {
        const char* name;
        QStringList command; // run by sh, with the backup as $1 and the archive as $2
    };
    // The two pipe cases matter because a writer that cannot seek back puts an entry's checksum
    // and sizes after its data instead of in the local header, so a reader has to cope with both
    // layouts.
    const Case cases[] = {
        {"FromInfoZip", {"zip -q -j \"$2\" \"$1\""}},
        {"FromInfoZipToAPipe", {"zip -q -j - \"$1\" | cat > \"$2\""}},
        {"FromSevenZip", {"7zz a -tzip -bso0 -bsp0 \"$2\" \"$1\""}},
        {"FromPython",
         {"/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[2], \"w\", "
          "zipfile.ZIP_DEFLATED).write(sys.argv[1], \"Sales.bak\")' \"$1\" \"$2\""}},
        {"FromPythonToAPipe",
         {"/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.stdout.buffer, \"w\", "
          "zipfile.ZIP_DEFLATED); z.write(sys.argv[1], \"Sales.bak\"); z.close()' \"$1\" | cat > \"$2\""}},
    };
    const QString other = files.file("Other.zip");
    form->edtCaleBak->setText(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // zip and 7zz add to an archive that already exists, so each case must start without one.
        // In the first round there is nothing to remove, and the result is ignored.
        QFile::remove(other);
        // The "sh" after the script becomes $0, which makes the backup $1 and the archive $2.
        ASSERT_TRUE(RunTool("sh", {"-c", c.command.join(' '), "sh", backup, other}).ok);
        // The case's name is also the database's name, so every round restores into a new database
        // and no overwrite question comes up.
        form->ComboBox1->setEditText(c.name);
        dialogs.clear();
        dialogs.expectMessage(kRestored);
        const QStringList run = story(form->sbRestore);
        EXPECT_EQ(dialogs.texts(), QStringList{kRestored});
        EXPECT_TRUE(unpackedNamed(run).startsWith(files.file("Other.restore-")));
        EXPECT_EQ(whenUsed(c.name), "");
        EXPECT_EQ(backupsLeft(), (QStringList{"Other.zip", "Sales.bak"}));
    }
}

TEST_F(RestoreFromArchive, AnArchiveItCannotTakeEndsTheRunBeforeTheFileList) {
    // The intact bytes stay in memory, and each case builds its damaged archive from them, not
    // from what the case before left on disk.
    const QByteArray good = files.read(kArchive);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* error;
    };
    // Our own archive's local header is 30 bytes and its name; the data follows it.
    const Case cases[] = {
        {"a byte flipped in the data",
         [&] {
             QByteArray bytes = good;
             // 30 bytes of header and the 9 of "Sales.bak" put the data at offset 39, so this is
             // offset 239, well inside it. An XOR with a value other than zero is certain to
             // change the byte.
             bytes[30 + 9 + 200] = static_cast<char>(bytes[30 + 9 + 200] ^ 0x55);
             files.write(kArchive, bytes);
         },
         "deteriorata: "},
        {"cut short", [&] { files.write(kArchive, good.left(good.size() - 30)); },
         "directorul ei nu poate fi citit"},
        {"a local header that disagrees",
         [&] {
             QByteArray bytes = good;
             // Offset 30 is the first letter of the name in the local header; the directory at the
             // end keeps its capital.
             bytes[30] = 's'; // "sales.bak" against the directory's "Sales.bak"
             files.write(kArchive, bytes);
         },
         "antetul local"},
        {"two entries",
         [&] {
             files.write(kArchive, good);
             files.write("Other.bak", "other");
             ASSERT_TRUE(RunTool("zip", {"-q", "-j", zip, files.file("Other.bak")}).ok);
             // The loose file goes away again, or the check of what is left in the folder would
             // find it.
             ASSERT_TRUE(QFile::remove(files.file("Other.bak")));
         },
         "are 2 intrari"},
    };
    const QByteArray settings = dir.read("backup.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        dialogs.clear();
        dialogs.expectMessage();
        const QStringList run = story(form->sbRestore);
        ASSERT_EQ(dialogs.texts().size(), 1u);
        const QString error = dialogs.texts()[0];
        EXPECT_TRUE(error.startsWith("Arhiva \"" + zip + "\"")) << error.toStdString();
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
        EXPECT_EQ(run, endedAfterTheLookup("Nou", {}, error));
        // Nothing half unpacked may stay, even where the damage shows only while the data is being
        // read.
        EXPECT_EQ(backupsLeft(), QStringList{kArchive});
        EXPECT_FALSE(server->engine().hasDatabase("Nou"));
    }
    // Over an existing database: after its question, and nothing more.
    form->ComboBox1->setEditText("Sales");
    dialogs.clear();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage();
    const QStringList run = story(form->sbRestore);
    ASSERT_EQ(dialogs.texts().size(), 2u);
    // The archive is still the one with two entries from the last case. The pacing after the
    // answer comes from this list and the one before the message from the helper, hence two in a
    // row.
    EXPECT_EQ(run, endedAfterTheLookup("Sales", {"pacing", "confirm: " + kOverwrite, "pacing"},
                                       dialogs.texts()[1]));
    // Read before the first case, so this one comparison covers all the failed runs: none of them
    // may remember a name or a path.
    EXPECT_EQ(dir.read("backup.ini"), settings);
}

TEST_F(RestoreFromArchive, AWriteThatFailsEndsTheRunWithTheSizesAndLeavesNoFile) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default, writing past the limit raises SIGXFSZ and ends the process. Ignored, the signal
    // lets the write fail with an ordinary error, which is what the test wants to see.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // 64 << 10 is 65536 bytes. Only the soft limit is lowered; with the hard one unchanged, the
    // process may raise it again afterwards.
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    dialogs.expectMessage();
    const QStringList run = story(form->sbRestore);
    ::setrlimit(RLIMIT_FSIZE, &before);
    // Limit and signal handler hold for the whole process, so both are put back before the first
    // ASSERT that could leave the test.
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(dialogs.texts().size(), 1u);
    const QString error = dialogs.texts()[0];
    EXPECT_TRUE(QRegularExpression("^Fisierul de back-up din arhiva \\(\\d+ octeti\\) nu a putut fi scris in "
                                   "folderul \"" +
                                   QRegularExpression::escape(files.path()) +
                                   "\" \\(.+\\); liberi erau \\d+ octeti\\.$")
                    .match(error)
                    .hasMatch())
        << error.toStdString();
    EXPECT_EQ(run, endedAfterTheLookup("Nou", {}, error));
    EXPECT_EQ(backupsLeft(), QStringList{kArchive});
}

TEST_F(RestoreFromArchive, AFolderWithoutRoomEndsTheRunBeforeTheFileListWithTheSizes) {
    const char* small = SmallFolder();
    // Without a small folder the test hands over to RunInSmallFileSystem and ends; the checks
    // below run only where SmallFolder names one.
    if (small == nullptr) {
        RunInSmallFileSystem(512);
        return;
    }
    const QString folder = QFile::decodeName(small);
    const QString there = folder + "/" + kArchive;
    // The backup is unpacked beside its archive, so the copy is what brings the extraction into
    // the folder without room.
    ASSERT_TRUE(QFile::copy(zip, there));
    form->edtCaleBak->setText(there);
    dialogs.expectMessage();
    const QStringList run = story(form->sbRestore);
    ASSERT_EQ(dialogs.texts().size(), 1u);
    const QString error = dialogs.texts()[0];
    EXPECT_TRUE(
        QRegularExpression("^Nu este loc in folderul \"" + QRegularExpression::escape(folder) +
                           "\" pentru fisierul de back-up din arhiva: are \\d+ octeti, iar liberi sunt "
                           "\\d+ octeti\\.$")
            .match(error)
            .hasMatch())
        << error.toStdString();
    EXPECT_EQ(run, endedAfterTheLookup("Nou", {}, error));
    // Hidden entries are listed too, so that a leftover whose name starts with a dot would also
    // show.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{kArchive});
}

// The content decides, not the extension: the server gets the chosen path itself, and the file is
// still there afterwards, unlike an unpacked one.
TEST_F(RestoreFromArchive, ABackupFileNamedZipThatIsNoArchiveGoesToTheServerAsItIs) {
    const QString named = files.file("x.zip");
    adminConnection()->Execute(
        ("BACKUP DATABASE [Sales] TO DISK = N" + quoted(named) + " WITH INIT").toStdString());
    form->edtCaleBak->setText(named);
    dialogs.expectMessage(kRestored);
    const QStringList run = story(form->sbRestore);
    EXPECT_EQ(dialogs.texts(), QStringList{kRestored});
    EXPECT_EQ(unpackedNamed(run), named);
    EXPECT_EQ(backupsLeft(), (QStringList{kArchive, "x.zip"}));
}

TEST_F(RestoreFromArchive, TheCaptionShowsTheExtraction) {
    // Entries of a few chunks: the extraction waits a little over a second at its first one.
    files.write("Big.bak", QByteArray(5 << 20, 'p'));
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", files.file("Big.zip"), files.file("Big.bak")}).ok);
    ASSERT_TRUE(QFile::remove(files.file("Big.bak")));
    form->edtCaleBak->setText(files.file("Big.zip"));
    bool waited = false;
    archive::ExtractChunkHook() = [&](uint64_t) {
        // exchange returns the old value, so only the first call sleeps.
        if (!std::exchange(waited, true))
            std::this_thread::sleep_for(1200ms);
    };
    form->show();
    // Made before the click, so that it sees the captions from the start of the run.
    Captions captions(form.get());
    // The server refuses the pages of 'p' as a backup at the file list: no matter here.
    dialogs.expectError();
    story(form->sbRestore);
    const std::vector<int> percents = Percentages(captions.details(kCaption, "Unzip"));
    ASSERT_FALSE(percents.empty()) << captions.seen().join(" | ").toStdString();
    // Sorted allows equal neighbours: a percentage may repeat but not go back.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(form->windowTitle(), kCaption);
}

enum class CloseBy { TitleBar, CloseButton };

// Holds the extraction at a chosen chunk, closes the window meanwhile and checks what is left.
// Three moments (after 1, 3 and 5 MiB, the last with everything written), two ways to close and
// two rounds make the 12 runs counted at the end.
TEST_F(RestoreFromArchive, ACloseDuringTheExtractionEndsTheRunAndTheWindowAtOnce) {
    HangDetector watchdog(std::chrono::seconds(60), "a close request during a restore's extraction");
    // Five chunks' worth; the server never sees it.
    files.write("Big.bak", QByteArray(5 << 20, 'p'));
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", files.file("Big.zip"), files.file("Big.bak")}).ok);
    ASSERT_TRUE(QFile::remove(files.file("Big.bak")));
    const uint64_t mib = 1 << 20;
    int runs = 0;
    for (const uint64_t moment : {mib, 3 * mib, 5 * mib})
        for (const CloseBy by : {CloseBy::TitleBar, CloseBy::CloseButton})
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(QString("at %1 bytes, %2, round %3")
                                 .arg(moment)
                                 .arg(by == CloseBy::TitleBar ? "title bar" : "Close")
                                 .arg(round)
                                 .toStdString());
                // The former window was closed by its run, so it is destroyed and a new one made
                // and filled in for each round.
                form = {};
                createForm();
                typeLogin(kAdminLogin, kAdminPassword);
                form->edtCaleBD->setText(data);
                form->edtCaleBak->setText(files.file("Big.zip"));
                form->ComboBox1->setEditText("Nou");
                form->show();
                server->clearStatementLog();
                dialogs.clear();
                const QByteArray settings = dir.read("backup.ini");
                // Set on the window's thread and polled in the hook. goneAtOnce needs no atomic of
                // its own, as it is written before closed and read after the run.
                std::atomic<bool> closed{false};
                bool goneAtOnce = false;
                bool asked = false;
                archive::ExtractChunkHook() = [&](uint64_t written) {
                    // The exchange is reached only once enough bytes are written, so the first
                    // chunk at or past the moment asks for the close and later ones pass straight
                    // through.
                    if (written < moment || std::exchange(asked, true))
                        return;
                    ui::PostToWindowThread([&] {
                        if (by == CloseBy::TitleBar)
                            form->windowHandle()->close();
                        else
                            SendClick(form->sbClose);
                        // Looked at right after the close, while the hook still holds the
                        // extraction: the window must vanish without waiting for it to finish.
                        goneAtOnce = !form->isVisible();
                        closed = true;
                    });
                    // Waits at most 1000 times 10 ms, about ten seconds, so a close that is never
                    // handled fails the checks below instead of hanging the run.
                    for (int i = 0; i < 1000 && !closed; ++i)
                        std::this_thread::sleep_for(10ms);
                };
                form->sbRestore->click();
                // The hook refers to variables of this round, so it must not outlast them.
                archive::ExtractChunkHook() = nullptr;
                ++runs;

                EXPECT_TRUE(asked);
                EXPECT_TRUE(closed);
                EXPECT_TRUE(goneAtOnce);
                EXPECT_FALSE(form->isVisible());
                EXPECT_TRUE(dialogs.shown().empty());
                // The run stopped before CREATE DATABASE, so the server has nothing to undo.
                EXPECT_EQ(statements(),
                          (QStringList{"SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))",
                                       "SELECT * FROM sysdatabases WHERE name = N'Nou'"}));
                // The partly or fully unpacked file is gone, and both archives are kept.
                EXPECT_EQ(backupsLeft(), (QStringList{"Big.zip", kArchive}));
                EXPECT_FALSE(form->ADOConnection.Connected());
                EXPECT_EQ(dir.read("backup.ini"), settings);
            }
    EXPECT_EQ(runs, 12);
}

} // namespace

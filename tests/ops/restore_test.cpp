// Restore from a backup file: every step in its order, with what the user sees and
// what reaches the server.

#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Content.h"
#include "tests/support/EnvironmentScope.h"
#include "tests/support/HangDetector.h"
#include "tests/support/PostedInput.h"
#include "tests/support/TestKdc.h"
#include "tests/support/WindowWithServer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>

namespace {

const QString kCreateFolder =
    QStringLiteral("Folderul pentru fisierele bazei de date nu exista\r\n Doriti sa fie creat?");
const QString kNoBackupFile = QStringLiteral("Fisierul de back-up nu exista\r\nVa rugam sa-l alegeti?");
const QString kOverwrite = QStringLiteral("Baza de date exista\r\nDoriti sa fie restaurata?");
const QString kRestored = QStringLiteral("Baza de date a fost restaurata.");

QString quoted(QString text) {
    return u'\'' + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}
// A name or path as the run's statements write it.
QString literal(const QString& text) {
    return u'N' + quoted(text);
}
QString bracketed(QString name) {
    return u'[' + name.replace(u']', QStringLiteral("]]")) + u']';
}

// The statements of one restore, as the server must receive them: first, once it has signed in,
// the question which version the server is.
const QString kVersionQuery = "sql: SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))";
QString lookup(const QString& name) {
    return "sql: SELECT * FROM sysdatabases WHERE name = " + literal(name);
}
QString create(const QString& name, const QString& folder, int dataSize) {
    return QString("sql: CREATE DATABASE %1 ON (NAME = %2, FILENAME = %3, SIZE = %4, FILEGROWTH = 10%) "
                   "LOG ON (NAME = %5, FILENAME = %6, SIZE = 1, FILEGROWTH = 10%)")
        .arg(bracketed(name), bracketed(name + "_DATA"), literal(folder + name + "_DATA.MDF"),
             QString::number(dataSize), literal(name + "_LOG"), literal(folder + name + "_LOG.LDF"));
}
QString fileList(const QString& backup) {
    return "sql: RESTORE FILELISTONLY FROM DISK = " + literal(backup);
}
QString verify(const QString& backup) {
    return "sql: RESTORE VERIFYONLY FROM DISK = N" + quoted(backup);
}
QString restore(const QString& name, const QString& backup, const QString& folder,
                const QString& dataLogical = "Sales", const QString& logLogical = "Sales_log") {
    return QString("sql: RESTORE DATABASE %1 FROM DISK = N%2 WITH RECOVERY, REPLACE, MOVE N%3 TO N%4, "
                   "MOVE N%5 TO N%6, STATS = 10")
        .arg(bracketed(name), quoted(backup), quoted(dataLogical), quoted(folder + name + "_DATA.MDF"),
             quoted(logLogical), quoted(folder + name + "_LOG.LDF"));
}
QString option(const QString& name) {
    return "sql: EXEC sp_dboption " + literal(name) + ", 'trunc. log on chkpt.', 'TRUE'";
}
QStringList succeeded() {
    return {"pacing", "message: " + kRestored, "pacing"};
}
// A run that the server stops at the creation of a new database, with its own text.
QStringList creationRefused(const QString& name, const QString& folder, const QString& text) {
    return {"pacing", kVersionQuery,      lookup(name), create(name, folder, 1),
            "pacing", "message: " + text, "pacing"};
}

QString sql(const QString& storyLine) {
    return storyLine.mid(5);
}

class RestoreTest : public WindowWithServer {
protected:
    TempFolder files;
    QString data;   // the data folder, present
    QString folder; // the data folder with its separator
    QString backup; // a backup of Sales that the server wrote
    QByteArray before;

    void SetUp() override {
        WindowWithServer::SetUp();
        data = files.file("data");
        folder = data + "/";
        ASSERT_TRUE(QDir().mkpath(data));
        backup = files.file("Sales.bak");
        writeBackup("Sales", backup);
        createForm();
        form->edtCaleBD->setText(data);
        form->edtCaleBak->setText(backup);
        typeLogin(kAdminLogin, kAdminPassword);
        form->ComboBox1->setEditText("Nou");
        server->clearStatementLog();
        before = dir.read("backup.ini");
    }

    void writeBackup(const QString& database, const QString& path) {
        adminConnection()->Execute(
            ("BACKUP DATABASE " + bracketed(database) + " TO DISK = N" + quoted(path) + " WITH INIT")
                .toStdString());
    }

    QStringList restoreClick() { return story(form->sbRestore); }
    // What the Windows sign-in raises on this machine now, on a connection of the test's own.
    std::string windowsSignInError() const {
        try {
            ops::DatabaseConnection other;
            other.SetConnectionString(ops::WindowsSignInConnectionString(serverAddress().toStdString()));
            other.Open();
            ADD_FAILURE() << "the Windows sign-in was accepted";
        } catch (const ops::DatabaseError& e) {
            return e.what();
        }
        return {};
    }
    QByteArray savedWith(const QByteArray& list) const {
        return savedBytes(data.toUtf8(), backup.toUtf8(), "Contabilitate,Salarii" + list);
    }
    qint64 fileSize(const QString& path) const { return QFileInfo(path).size(); }
    // The server's error for a statement that uses the database (none when it answers), on a
    // connection of the test's own that leaves it again at once: a session inside it would hold it.
    std::string whenUsed(const QString& name) const {
        try {
            adminConnection()->Execute(("USE " + bracketed(name) + " USE [master]").toStdString());
        } catch (const ops::DatabaseError& e) {
            return e.what();
        }
        return {};
    }
};

class RestoreOnEachVersion : public RestoreTest, public ::testing::WithParamInterface<sqlemu::ServerVersion> {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override { config.version = GetParam(); }
};

TEST_P(RestoreOnEachVersion, ANewDatabaseIsCreatedRestoredIntoTheFolderAndRemembered) {
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(restoreClick(), QStringList({"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(backup), restore("Nou", backup, folder), option("Nou")}) +
                                  succeeded());
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA.MDF"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_LOG.LDF"));
    EXPECT_EQ(dir.read("backup.ini"), savedWith(",Nou"));
    // The items stay as they were until the next switch into restore mode.
    EXPECT_EQ(ComboItems(form->ComboBox1), (QStringList{"Contabilitate", "Salarii"}));
}

// Over an existing database the server reads the backup through before it writes
// anything: one cut short, as a copy broken off is, or with its closing header
// damaged, ends the run with the server's text and leaves the database usable.
TEST_P(RestoreOnEachVersion, ABackupCutShortOrDamagedIsFoundBeforeTheDatabaseIsReplaced) {
    const QString cut = files.file("cut.bak");
    ASSERT_TRUE(QFile::copy(backup, cut));
    ASSERT_TRUE(QFile::resize(cut, fileSize(cut) - (1 << 20))); // truncate -s -1M
    const QString damaged = files.file("damaged.bak");
    ASSERT_TRUE(QFile::copy(backup, damaged));
    {
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(f.size() - 8)); // the end-of-set mark
        ASSERT_EQ(f.write("XXXXXXXX", 8), 8);
    }
    const bool v2000 = GetParam() == sqlemu::ServerVersion::V2000;
    const QString cutText =
        v2000 ? "Read on '" + cut + "' failed, status = 38. See the SQL Server error log for more details."
              : "Read on \"" + cut + "\" failed: 38(Reached the end of the file.)";
    const QString damagedText = "The media family on device '" + damaged +
                                "' is incorrectly formed. SQL Server cannot process this media family.";
    form->ComboBox1->setEditText("Sales");

    for (const auto& [bad, text] : {std::pair{cut, cutText}, std::pair{damaged, damagedText}}) {
        SCOPED_TRACE(bad.toStdString());
        form->edtCaleBak->setText(bad);
        dialogs.answerConfirm(true, kOverwrite);
        dialogs.expectMessage(text);

        EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Sales"), "pacing",
                                               "confirm: " + kOverwrite, "pacing", fileList(bad), verify(bad),
                                               "pacing", "message: " + text, "pacing"}));
        EXPECT_EQ(dir.read("backup.ini"), before);
        EXPECT_EQ(whenUsed("Sales"), "");

        // The same restore without the check: the server has begun writing when it finds out.
        EXPECT_EQ(serverError(sql(restore("Sales", bad, folder)).toStdString()), text.toStdString());
        EXPECT_EQ(whenUsed("Sales"), "Database 'Sales' cannot be opened. It is in the middle of a restore.");
        adminConnection()->Execute(sql(restore("Sales", backup, folder)).toStdString());
        server->clearStatementLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RestoreOnEachVersion,
                         ::testing::Values(sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005),
                         [](const auto& info) {
                             return info.param == sqlemu::ServerVersion::V2000 ? "Sql2000" : "Sql2005";
                         });

// A byte changed inside a page of a backup written with checksums, as Velkora's back-up writes them
// from 2005 on. Over an existing database the check finds it and the database is untouched; into a
// new name nothing is checked first, and the restore stops part-way with the server's text, leaving
// the database it created in the middle of a restore. The same change in a backup without checksums
// is restored as it is.
TEST_F(RestoreTest, ABackupWithChecksumsDamagedInsideAPageIsFoundByTheServer) {
    const auto damagedCopy = [&](const QString& name, const QString& options) {
        const QString path = files.file(name);
        adminConnection()->Execute(
            ("BACKUP DATABASE [Sales] TO DISK = N" + quoted(path) + " WITH INIT" + options).toStdString());
        const sqlemu::BackupSetHeader set =
            sqlemu::listBackupSets(QFile::encodeName(path).toStdString()).sets.at(0);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        EXPECT_TRUE(f.seek(static_cast<qint64>(set.dataOffset + 30 * sqlemu::kPageSize + 5000)));
        char byte = 0;
        EXPECT_EQ(f.peek(&byte, 1), 1);
        byte = static_cast<char>(byte ^ 0x01);
        EXPECT_EQ(f.write(&byte, 1), 1);
        return path;
    };
    const QString bad = damagedCopy("checked.bak", ", COPY_ONLY, CHECKSUM");
    const auto pageError = [](const QString& database) {
        return "RESTORE detected an error on page (1:30) in database \"" + database +
               "\" as read from the backup set.";
    };
    form->edtCaleBak->setText(bad);

    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(pageError("Sales"));
    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Sales"), "pacing",
                                           "confirm: " + kOverwrite, "pacing", fileList(bad), verify(bad),
                                           "pacing", "message: " + pageError("Sales"), "pacing"}));
    EXPECT_EQ(whenUsed("Sales"), "");
    EXPECT_EQ(dir.read("backup.ini"), before);

    server->clearStatementLog();
    form->ComboBox1->setEditText("Nou");
    dialogs.expectMessage(pageError("Nou"));
    EXPECT_EQ(restoreClick(),
              (QStringList{"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1), fileList(bad),
                           restore("Nou", bad, folder), "pacing", "message: " + pageError("Nou"), "pacing"}));
    EXPECT_EQ(whenUsed("Nou"), "Database 'Nou' cannot be opened. It is in the middle of a restore.");

    const QString unchecked = damagedCopy("unchecked.bak", "");
    form->edtCaleBak->setText(unchecked);
    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);
    restoreClick();
    EXPECT_EQ(whenUsed("Sales"), "");
}

// The server keeps a database that it created when a later step fails; its files
// show the sizes asked for.
struct SizeCase {
    const char* name;
    sqlemu::ServerVersion version;
    int radioItem;
    int dataSizeMb;
};

class RestoreSizes : public RestoreTest, public ::testing::WithParamInterface<SizeCase> {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override {
        config.version = GetParam().version;
        // "2005" chosen takes no login without TLS: this 2000 has a certificate.
        if (GetParam().radioItem == 1)
            config.certificateFile = config.keyFile = TestCertificateFileIn(config.stateDir);
    }
};

TEST_P(RestoreSizes, ACreatedDatabaseGetsTheDataFileSizeOfTheChosenVersion) {
    const SizeCase& c = GetParam();
    form->RadioGroup1->SetItemIndex(c.radioItem);
    const QString refused = "Exclusive access could not be obtained because the database is in use.";
    server->failStatement({"RESTORE DATABASE", 1, {{3101, 16, 1, refused.toStdString()}}});
    dialogs.expectMessage(refused);

    EXPECT_EQ(restoreClick(),
              (QStringList{"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, c.dataSizeMb),
                           fileList(backup), restore("Nou", backup, folder), "pacing", "message: " + refused,
                           "pacing"}));
    EXPECT_EQ(fileSize(folder + "Nou_DATA.MDF"), qint64{c.dataSizeMb} << 20);
    EXPECT_EQ(fileSize(folder + "Nou_LOG.LDF"), qint64{1} << 20);
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RestoreSizes,
                         ::testing::Values(SizeCase{"Sql2000Chosen", sqlemu::ServerVersion::V2000, 0, 1},
                                           SizeCase{"Sql2005Chosen", sqlemu::ServerVersion::V2005, 1, 5},
                                           SizeCase{"Sql2005ChosenForA2000WithACertificate",
                                                    sqlemu::ServerVersion::V2000, 1, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, AMissingFolderIsCreatedWithItsParentsBeforeThePacingThatFollows) {
    data = files.file("new/a/b");
    folder = data + "/";
    form->edtCaleBD->setText(data);
    dialogs.answerConfirm(true, kCreateFolder);
    dialogs.expectMessage(kRestored);
    std::vector<bool> folderAtPacing;
    ui::PacingHook outer =
        ui::SetProcessMessagesHook([&] { folderAtPacing.push_back(QFileInfo(data).isDir()); });

    const QStringList events = restoreClick();
    ui::SetProcessMessagesHook(outer);

    EXPECT_EQ(events, QStringList({"pacing", "confirm: " + kCreateFolder, "pacing", kVersionQuery,
                                   lookup("Nou"), create("Nou", folder, 1), fileList(backup),
                                   restore("Nou", backup, folder), option("Nou")}) +
                          succeeded());
    EXPECT_EQ(folderAtPacing, (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA.MDF"));
}

TEST_F(RestoreTest, AMissingFolderNotToBeCreatedEndsTheRunWithNothingSent) {
    struct Case {
        const char* name;
        QString folder;
    };
    files.write("a-file", "not a folder");
    for (const Case& c : {Case{"missing", files.file("missing")},
                          Case{"a file of that name", files.file("a-file")}, Case{"empty", QString()}}) {
        SCOPED_TRACE(c.name);
        form->edtCaleBD->setText(c.folder);
        dialogs.answerConfirm(false, kCreateFolder);

        EXPECT_EQ(restoreClick(), (QStringList{"pacing", "confirm: " + kCreateFolder}));
        EXPECT_FALSE(QFileInfo(c.folder).isDir());
        EXPECT_EQ(dir.read("backup.ini"), before);
    }
    EXPECT_TRUE(statements().isEmpty());
}

TEST_F(RestoreTest, AnEmptyFolderTextCannotBeCreatedAndTheSystemsErrorIsShown) {
    form->edtCaleBD->clear();
    dialogs.answerConfirm(true, kCreateFolder);
    const QString error = "Cannot create folder \"\". No such file or directory.";
    dialogs.expectError(error);

    EXPECT_EQ(restoreClick(), (QStringList{"pacing", "confirm: " + kCreateFolder, "error: " + error}));
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(RestoreTest, AMissingBackupFileIsReportedAndNothingSent) {
    for (const QString& path : {files.file("none.bak"), data, QString()}) {
        SCOPED_TRACE(path.toStdString());
        form->edtCaleBak->setText(path);
        dialogs.expectMessage(kNoBackupFile);

        EXPECT_EQ(restoreClick(), (QStringList{"pacing", "pacing", "message: " + kNoBackupFile, "pacing"}));
    }
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A text that begins with "/" is this machine's even with a backslash in it: the
// missing folder "new\" is asked about and created, and a backup file "old\Sales.bak"
// that is not there is reported.
TEST_F(RestoreTest, APathOfThisMachineWithABackslashIsCheckedHere) {
    form->edtCaleBak->setText(files.file("old\\Sales.bak"));
    dialogs.expectMessage(kNoBackupFile);
    EXPECT_EQ(restoreClick(), (QStringList{"pacing", "pacing", "message: " + kNoBackupFile, "pacing"}));
    EXPECT_TRUE(statements().isEmpty());

    ASSERT_TRUE(QFile::copy(backup, files.file("old\\Sales.bak")));
    backup = files.file("old\\Sales.bak");
    data = files.file("new\\");
    folder = data + "/";
    form->edtCaleBD->setText(data);
    dialogs.answerConfirm(true, kCreateFolder);
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(restoreClick(), QStringList({"pacing", "confirm: " + kCreateFolder, "pacing", kVersionQuery,
                                           lookup("Nou"), create("Nou", folder, 1), fileList(backup),
                                           restore("Nou", backup, folder), option("Nou")}) +
                                  succeeded());
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA.MDF"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_LOG.LDF"));
}

// A folder in Windows form lies on the server's machine: it is neither looked
// for nor created here, and both spellings give the same file paths.
TEST_F(RestoreTest, AWindowsFormFolderGoesToTheServerUnchanged) {
    const QString cwdBefore = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u'|');
    for (const QString& windowsFolder : {QString("D:\\Data"), QString("D:\\Data\\")}) {
        SCOPED_TRACE(windowsFolder.toStdString());
        form->edtCaleBD->setText(windowsFolder);
        const QString refused =
            QString::fromStdString(serverError(sql(create("Nou", "D:\\Data\\", 1)).toStdString()));
        server->clearStatementLog();
        dialogs.expectMessage(refused);

        EXPECT_EQ(restoreClick(), creationRefused("Nou", "D:\\Data\\", refused));
    }
    EXPECT_EQ(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u'|'), cwdBefore);
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A wrong Windows-form backup path is found out only by the server, once the new
// database exists: it stays, empty.
TEST_F(RestoreTest, AWindowsFormBackupPathThatTheServerCannotReadLeavesTheCreatedDatabase) {
    const QString windowsBackup = "D:\\KIT\\Sales.bak";
    form->edtCaleBak->setText(windowsBackup);
    const QString error =
        ui::ErrorDisplayText(QString::fromStdString(serverError(sql(fileList(windowsBackup)).toStdString())));
    server->clearStatementLog();
    dialogs.expectError(error);

    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(windowsBackup), "error: " + error}));
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A backup the server cannot find is found out by the file list, before any check.
TEST_F(RestoreTest, OverAnExistingDatabaseABackupTheServerCannotReadEndsAtTheFileList) {
    const QString windowsBackup = "D:\\KIT\\Sales.bak";
    form->edtCaleBak->setText(windowsBackup);
    form->ComboBox1->setEditText("Sales");
    const QString error =
        ui::ErrorDisplayText(QString::fromStdString(serverError(sql(fileList(windowsBackup)).toStdString())));
    server->clearStatementLog();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectError(error);

    EXPECT_EQ(restoreClick(),
              (QStringList{"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite,
                           "pacing", fileList(windowsBackup), "error: " + error}));
    EXPECT_EQ(whenUsed("Sales"), "");
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(RestoreTest, AnExistingDatabaseIsRestoredOnlyAfterYes) {
    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(false, kOverwrite);

    EXPECT_EQ(restoreClick(),
              (QStringList{"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite}));
    EXPECT_EQ(dir.read("backup.ini"), before);

    // Yes: the pacing follows the answer, before the file list; the server checks the backup
    // before it replaces the database. A,B and Sales give A,B,Sales.
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(
        restoreClick(),
        QStringList({"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite, "pacing",
                     fileList(backup), verify(backup), restore("Sales", backup, folder), option("Sales")}) +
            succeeded());
    EXPECT_EQ(dir.read("backup.ini"), savedWith(",Sales"));

    // The next switch into restore mode shows the three names.
    intoBackupMode();
    form->cbBackUp->click();
    EXPECT_EQ(ComboItems(form->ComboBox1), (QStringList{"Contabilitate", "Salarii", "Sales"}));
}

// The check and the restore wait for the server as long as they take: a restore stopped once it
// has begun writing leaves the database it replaces in the middle of a restore. The lookups before
// them keep the connection's time-out.
TEST_F(RestoreTest, TheCheckAndTheRestoreOutlastTheCommandTimeOutWhichTheLookupKeeps) {
    using namespace std::chrono_literals;
    form->ComboBox1->setEditText("Sales");
    form->ADOConnection.SetCommandTimeout(1);
    form->ADOQuery.SetCommandTimeout(1);
    HangDetector watchdog(60s, "a restore past its command time-out");
    // Each silent for longer than the time-out before it starts.
    server->delayStatement("RESTORE VERIFYONLY", 2500ms);
    server->delayStatement("RESTORE DATABASE", 2500ms);
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(
        restoreClick(),
        QStringList({"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite, "pacing",
                     fileList(backup), verify(backup), restore("Sales", backup, folder), option("Sales")}) +
            succeeded());
    EXPECT_EQ(whenUsed("Sales"), "");

    server->clearFaults();
    server->delayStatement("FROM sysdatabases WHERE", 60s);
    const QString timedOut = ui::ErrorDisplayText(QStringLiteral("Adaptive Server connection timed out"));
    dialogs.expectError(timedOut);
    const QByteArray saved = dir.read("backup.ini");

    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Sales"), "error: " + timedOut}));
    EXPECT_EQ(dir.read("backup.ini"), saved);
}

TEST_F(RestoreTest, ALookupWithoutACountCountsAsAnExistingDatabase) {
    server->countNothingOn("FROM sysdatabases WHERE");
    dialogs.answerConfirm(false, kOverwrite);

    EXPECT_EQ(restoreClick(),
              (QStringList{"pacing", kVersionQuery, lookup("Nou"), "pacing", "confirm: " + kOverwrite}));
    EXPECT_FALSE(server->engine().hasDatabase("Nou"));
}

TEST_F(RestoreTest, BothSignInsRefusedShowTheWindowsSignInsError) {
    // No Kerberos ticket and no realm: the Windows sign-in fails on this machine
    // without asking any other.
    files.write("krb5.conf", "");
    EnvironmentScope config("KRB5_CONFIG", files.file("krb5.conf").toUtf8());
    EnvironmentScope cache("KRB5CCNAME", ("FILE:" + files.file("no-such-cache")).toUtf8());
    const std::string windowsError = windowsSignInError();
    ASSERT_FALSE(windowsError.empty());
    typeLogin(kAdminLogin, "wrong");
    const QString shown = ui::ErrorDisplayText(QString::fromStdString(windowsError));
    dialogs.expectError(shown);

    EXPECT_EQ(restoreClick(), (QStringList{"pacing", "error: " + shown}));
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(form->ADOConnection.ConnectionString(),
              ops::WindowsSignInConnectionString(serverAddress().toStdString()));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// The Windows sign-in for real: a KDC on loopback, a server that knows the
// principal ana@VELKORA.TEST as the Windows login VELKORA\ana, and her ticket.
class RestoreWithATicket : public RestoreTest {
protected:
    static constexpr const char* kWindowsLogin = "VELKORA\\ana";
    TestKdc& kdc = TestKdc::shared();

    static void SetUpTestSuite() { TestKdc::shared().addUser("ana"); }
    void adjust(sqlemu::EmulatorConfig& config) override {
        config.keytab = kdc.keytab();
        config.windowsLogins = {{kWindowsLogin, sqlemu::Role::Sysadmin}};
    }
    void SetUp() override {
        RestoreTest::SetUp();
        kdc.addService("127.0.0.1", server->port());
        kdc.kinit("ana");
        typeLogin(kAdminLogin, "wrong");
    }
};

TEST_F(RestoreWithATicket, ARefusedSqlLoginFallsBackSilentlyToTheTicket) {
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(restoreClick(), QStringList({"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(backup), restore("Nou", backup, folder), option("Nou")}) +
                                  succeeded());
    for (const sqlemu::LoggedBatch& batch : server->statementLog())
        EXPECT_EQ(batch.login, kWindowsLogin) << batch.text;
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(form->ADOConnection.ConnectionString(),
              ops::WindowsSignInConnectionString(serverAddress().toStdString()));
    EXPECT_EQ(dir.read("backup.ini"), savedWith(",Nou"));
}

TEST_F(RestoreWithATicket, WithoutATicketTheLookupsOpeningRaisesTheWindowsSignInsError) {
    kdc.kdestroy();
    const std::string windowsError = windowsSignInError();
    // Kerberos's own reason, in the words of the locale, names the empty cache.
    EXPECT_EQ(
        windowsError.rfind(
            "Cannot generate SSPI context: conectarea cu contul Windows are nevoie de un tichet Kerberos (",
            0),
        0u);
    EXPECT_NE(windowsError.find(kdc.credentialCache().string()), std::string::npos);
    const QString shown = ui::ErrorDisplayText(QString::fromStdString(windowsError));
    dialogs.expectError(shown);

    EXPECT_EQ(restoreClick(), (QStringList{"pacing", "error: " + shown}));
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// After an untick the connection is still open; the restore closes it before it
// gives it its own connection string.
TEST_F(RestoreTest, SignsInAnewAfterBackupMode) {
    intoBackupMode();
    form->cbBackUp->click();
    ASSERT_TRUE(form->ADOConnection.Connected());
    form->ComboBox1->setEditText("Nou");
    server->clearStatementLog();
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(restoreClick(), QStringList({"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(backup), restore("Nou", backup, folder), option("Nou")}) +
                                  succeeded());
    EXPECT_EQ(form->ADOConnection.ConnectionString(),
              ops::SqlLoginConnectionString(kAdminLogin, kAdminPassword, serverAddress().toStdString()));
}

TEST_F(RestoreTest, ServerErrorsOfTheGuardedStatementsAreShownInAMessageBox) {
    const QString refused = "CREATE DATABASE permission denied in database 'master'.";
    server->failStatement({"CREATE DATABASE", 1, {{262, 14, 1, refused.toStdString()}}});
    dialogs.expectMessage(refused);

    EXPECT_EQ(restoreClick(), creationRefused("Nou", folder, refused));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(RestoreTest, ErrorsOfTheUnguardedStepsGoToTheErrorDisplay) {
    // The lookup.
    const QString invalid = "Invalid object name 'sysdatabases'.";
    server->failStatement({"FROM sysdatabases WHERE", 1, {{208, 16, 1, invalid.toStdString()}}});
    dialogs.expectError(invalid);
    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Nou"), "error: " + invalid}));
    EXPECT_FALSE(server->engine().hasDatabase("Nou"));

    // The file list of a file that is no backup; the database created for it stays.
    const QString junk = files.file("junk.bak");
    files.write("junk.bak", QByteArray(4096, 'x'));
    form->edtCaleBak->setText(junk);
    const QString notABackup =
        ui::ErrorDisplayText(QString::fromStdString(serverError(sql(fileList(junk)).toStdString())));
    server->clearStatementLog();
    dialogs.expectError(notABackup);
    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(junk), "error: " + notABackup}));
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A server's text is shown with its format characters and its control characters other than CR, LF
// and TAB written out, in the general error display as in the message box; its lines stay lines.
TEST_F(RestoreTest, AServersTextShowsItsInvisibleCharactersWrittenOut) {
    const std::string text = "Invalid object name 'sys\u202Edatabases'.\r\nSee\tline\x01";
    const QString shown = "Invalid object name 'sys\\u202Edatabases'.\r\nSee\tline\\u0001";
    server->failStatement({"FROM sysdatabases WHERE", 1, {{208, 16, 1, text}}});
    dialogs.expectError(shown + ".");
    EXPECT_EQ(restoreClick(), (QStringList{"pacing", kVersionQuery, lookup("Nou"), "error: " + shown + "."}));

    server->failStatement({"CREATE DATABASE", 1, {{262, 14, 1, text}}});
    dialogs.expectMessage(shown);
    EXPECT_EQ(restoreClick(), creationRefused("Nou", folder, shown));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A list of two data rows and a log is more than the pair that always moves: each of its files goes
// into the data folder, the second data file under the name after the new database's, none to where
// the backup recorded it.
TEST_F(RestoreTest, OfTwoDataFilesBothAreMovedIntoTheDataFolder) {
    const QString original = files.file("original");
    ASSERT_TRUE(QDir().mkpath(original));
    const QString twin = files.file("Twin.bak");
    auto c = adminConnection();
    c->Execute(("CREATE DATABASE [Twin] ON (NAME = [Twin_a], FILENAME = " + quoted(original + "/Twin_a.mdf") +
                "), (NAME = [Twin_b], FILENAME = " + quoted(original + "/Twin_b.ndf") +
                ") LOG ON (NAME = [Twin_log], FILENAME = " + quoted(original + "/Twin_log.ldf") + ")")
                   .toStdString());
    writeBackup("Twin", twin);
    c->Execute("DROP DATABASE [Twin]");
    c.reset();
    form->edtCaleBak->setText(twin);
    server->clearStatementLog();
    dialogs.expectMessage(kRestored);

    const QString restoreAll =
        restore("Nou", twin, folder, "Twin_a", "Twin_log")
            .replace(", STATS = 10", ", MOVE N'Twin_b' TO N'" + folder + "Nou_DATA2.NDF', STATS = 10");
    EXPECT_EQ(restoreClick(), QStringList({"pacing", kVersionQuery, lookup("Nou"), create("Nou", folder, 1),
                                           fileList(twin), restoreAll, option("Nou")}) +
                                  succeeded());
    EXPECT_FALSE(QFileInfo::exists(original + "/Twin_a.mdf"));
    EXPECT_FALSE(QFileInfo::exists(original + "/Twin_b.ndf"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA.MDF"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA2.NDF"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_LOG.LDF"));
}

TEST_F(RestoreTest, AnEmptyNameIsSentAndTheServersAnswerShown) {
    form->ComboBox1->setEditText("");
    const QString refused = QString::fromStdString(serverError(sql(create("", folder, 1)).toStdString()));
    server->clearStatementLog();
    dialogs.expectMessage(refused);

    EXPECT_EQ(restoreClick(), creationRefused("", folder, refused));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(RestoreTest, NamesAndPathsWithBracketsAndQuotesReachTheServerIntact) {
    const QString name = "Nou ]'x";
    data = files.file("it's data");
    folder = data + "/";
    ASSERT_TRUE(QDir().mkpath(data));
    backup = files.file("O'Brien.bak");
    writeBackup("Sales", backup);
    server->clearStatementLog();
    form->edtCaleBD->setText(data);
    form->edtCaleBak->setText(backup);
    form->ComboBox1->setEditText(name);
    dialogs.expectMessage(kRestored);

    const QStringList events = restoreClick();

    EXPECT_EQ(events, QStringList({"pacing", kVersionQuery, lookup(name), create(name, folder, 1),
                                   fileList(backup), restore(name, backup, folder), option(name)}) +
                          succeeded());
    EXPECT_EQ(sql(events.at(2)), "SELECT * FROM sysdatabases WHERE name = N'Nou ]''x'");
    EXPECT_TRUE(
        sql(events.at(5))
            .startsWith("RESTORE DATABASE [Nou ]]'x] FROM DISK = N'" + files.path() + "/O''Brien.bak' WITH"));
    EXPECT_TRUE(server->engine().hasDatabase(name.toStdString()));
    EXPECT_TRUE(QFileInfo::exists(folder + name + "_DATA.MDF"));
    EXPECT_EQ(dir.read("backup.ini"), savedWith(",Nou ]'x"));
}

// The name box holds exactly what was typed into it, through the event queue: a
// remembered name that begins with it is not completed into it, its letter case
// stays as typed when editing ends, and so in the box that the switch back from
// backup mode makes anew.
TEST_F(RestoreTest, TheNameTypedIsTheNameRestored) {
    dir.write("backup.ini", settingsBytes().replace("Contabilitate,Salarii", "Salesman,Sales"));
    form = CreateFormIn<TForm1>(dir.path());
    form->edtCaleBD->setText(data);
    form->edtCaleBak->setText(backup);
    server->engine().ensureDatabase("Salesman", 1);
    form->show();
    QApplication::setActiveWindow(form.get());
    struct Case {
        const char* name;
        bool throughBackupMode;
        bool tab;
        QString typed;
        QByteArray list;
    };
    for (const Case& c : {Case{"typed", false, false, "Sales", "Salesman,Sales"},
                          Case{"after backup mode", true, false, "Sales", "Salesman,Sales"},
                          Case{"then Tab", false, true, "Sales", "Salesman,Sales"},
                          Case{"another letter case", true, true, "sales", "Salesman,Sales,sales"}}) {
        SCOPED_TRACE(c.name);
        if (c.throughBackupMode) {
            intoBackupMode();
            form->cbBackUp->click();
        }
        typeLogin(kAdminLogin, kAdminPassword);
        form->ComboBox1->setEditText(QString());
        form->ComboBox1->setFocus(Qt::OtherFocusReason);
        PostTyping(QApplication::focusWidget(), c.typed);
        if (c.tab)
            PostKey(QApplication::focusWidget(), Qt::Key_Tab);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->ComboBox1->currentText(), c.typed);
        server->clearStatementLog();
        dialogs.answerConfirm(true, kOverwrite);
        dialogs.expectMessage(kRestored);

        EXPECT_EQ(restoreClick(),
                  QStringList({"pacing", kVersionQuery, lookup(c.typed), "pacing", "confirm: " + kOverwrite,
                               "pacing", fileList(backup), verify(backup), restore(c.typed, backup, folder),
                               option(c.typed)}) +
                      succeeded());
        EXPECT_EQ(dir.read("backup.ini"), savedBytes(data.toUtf8(), backup.toUtf8(), c.list));
    }
}

TEST_F(RestoreTest, ANameIsRememberedUnlessAnItemEqualsItExactly) {
    struct Case {
        QString name;
        QByteArray list;
    };
    for (const Case& c : {Case{"Contabilitate", ""}, Case{"contabilitate", ",contabilitate"}}) {
        SCOPED_TRACE(c.name.toStdString());
        form->ComboBox1->setEditText(c.name);
        dialogs.expectMessage(kRestored);
        restoreClick();
        EXPECT_EQ(dir.read("backup.ini"), savedWith(c.list));
        adminConnection()->Execute(("DROP DATABASE " + bracketed(c.name)).toStdString());
    }
}

// The items change only at the next switch into restore mode; a second restore
// of the same new name in one session remembers it once.
TEST_F(RestoreTest, ANameRestoredTwiceIsRememberedOnce) {
    dialogs.expectMessage(kRestored);
    restoreClick();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);
    restoreClick();
    EXPECT_EQ(dir.read("backup.ini"), savedWith(",Nou"));
}

TEST_F(RestoreTest, ASaveSettingsFailureCutsTheSuccessShort) {
    QFile::remove(dir.file("backup.ini"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("backup.ini"));
    dialogs.expectError();

    const QStringList events = restoreClick();

    ASSERT_EQ(events.size(), 8);
    EXPECT_EQ(events.at(6), option("Nou"));
    EXPECT_TRUE(events.at(7).startsWith("error: Cannot create file")) << events.at(7).toStdString();
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
}

} // namespace

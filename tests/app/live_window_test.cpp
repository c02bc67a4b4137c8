// A window that stays alive while a statement or the archive step runs: it
// repaints, its timers fire, its caption tells how far the run has got; the
// user's input and a close request wait for the statement, and for the run.
// The emulator's delay faults make the statements last a second or two.

#include "archive/BackupArchive.h"
#include "tests/app/LiveWindow.h"
#include "tests/support/HangDetector.h"
#include "tests/support/WindowWithServer.h"
#include "tests/support/ZipReaders.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QRadioButton>
#include <QTimer>
#include <QWindow>
#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString kCaption = QStringLiteral("Velkora  -  NG 1.0");
const QString kBackedUp = QStringLiteral("Backup-ul a fost realizat cu succes.");
const QString kShrunk = QStringLiteral("Shrink-ul a fost realizat cu succes.");
const QString kRestored = QStringLiteral("Baza de date a fost restaurata.");
const QString kShrinkSales = QStringLiteral("DBCC SHRINKDATABASE ([Sales], 10)");

class LiveWindow : public WindowWithServer {
protected:
    TempFolder files;

    void SetUp() override {
        WindowWithServer::SetUp();
        createForm();
    }
    void TearDown() override {
        ui::SetProcessMessagesHook({});
        archive::SetNowOverride(QDateTime());
        WindowWithServer::TearDown();
    }
    void intoBackupModeWith(const QString& name) {
        intoBackupMode();
        server->clearStatementLog();
        pick(name);
    }
};

TEST_F(LiveWindow, TheCaptionShowsTheBackupsPercentagesInOrderWhileTheWindowThreadRuns) {
    intoBackupModeWith("Sales");
    const QString path = files.file("Sales.bak");
    form->edtCaleBak->setText(path);
    server->setProgressDelay(200ms);
    // A Back-up with no file to overwrite has no pacing point before its success
    // message: every tick counted before that fired while a statement ran.
    int ticks = 0;
    int ticksBeforeMessage = -1;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50ms);
    ui::SetProcessMessagesHook([&] {
        if (ticksBeforeMessage < 0)
            ticksBeforeMessage = ticks;
    });
    Captions captions(form.get());
    dialogs.expectMessage(kBackedUp);

    // As with a fast server: the same statements, the same dialogs, the same pacing.
    EXPECT_EQ(story(form->sbBackUp),
              (QStringList{"sql: SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))",
                           "sql: " + kShrinkSales,
                           "sql: BACKUP DATABASE [Sales] TO DISK = N'" + path +
                               "' WITH INIT, NOUNLOAD, NAME = N'Sales backup', NOSKIP, STATS = 10, NOFORMAT, "
                               "COPY_ONLY, CHECKSUM",
                           "pacing", "message: " + kBackedUp, "pacing"}));
    EXPECT_GT(ticksBeforeMessage, 10);
    const std::vector<int> percents = Percentages(captions.details(kCaption, "Back-up"));
    EXPECT_GE(percents.size(), 3u);
    EXPECT_TRUE(StrictlyRising(percents)) << captions.seen().join(" | ").toStdString();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    captions.expectOnly(kCaption, {"Back-up"});
    EXPECT_EQ(captions.seen().back(), kCaption);
    EXPECT_EQ(form->windowTitle(), kCaption);
}

// Statements that report nothing: the caption counts the statement's minutes and
// seconds, in the run's word. A restore's creation of the database and its check of
// the backup are such statements; the restore itself then tells its percentages at
// once, since the caption has told of the run already.
enum class Quiet { Shrink, Delete, Restore, RestoreOver };
struct QuietCase {
    const char* name;
    Quiet operation;
    const char* activity;
    const char* delayed;
    bool percentagesFollow;
};

class QuietStatement : public LiveWindow, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietStatement, TheCaptionCountsTheSecondsOfTheStatementInTheButtonsWord) {
    const QuietCase& c = GetParam();
    ui::TSpeedButton* button = nullptr;
    switch (c.operation) {
    case Quiet::Shrink:
        intoBackupModeWith("Sales");
        dialogs.expectMessage(kShrunk);
        button = form->sbShrink;
        break;
    case Quiet::Delete:
        intoBackupModeWith("Sales");
        dialogs.answerConfirm(true);
        dialogs.answerConfirm(true);
        dialogs.expectMessage("Baza de date Sales a fost stearsa !");
        button = form->sbDelete;
        break;
    case Quiet::Restore:
    case Quiet::RestoreOver: {
        const QString backup = files.file("Sales.bak");
        adminConnection()->Execute(("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "'").toStdString());
        ASSERT_TRUE(QDir().mkpath(files.file("data")));
        form->edtCaleBD->setText(files.file("data"));
        form->edtCaleBak->setText(backup);
        typeLogin(kAdminLogin, kAdminPassword);
        if (c.operation == Quiet::RestoreOver) {
            form->ComboBox1->setEditText("Sales");
            dialogs.answerConfirm(true);
        } else {
            form->ComboBox1->setEditText("Nou");
        }
        dialogs.expectMessage(kRestored);
        button = form->sbRestore;
        break;
    }
    }
    server->delayStatement(c.delayed, 1200ms);
    Captions captions(form.get());

    button->click();

    EXPECT_EQ(dialogs.pending(), 0u);
    const QStringList details = captions.details(kCaption, c.activity);
    qsizetype counted = 0;
    while (counted < details.size() && !details[counted].endsWith(u'%'))
        ++counted;
    const std::vector<int> seconds = Seconds(details.mid(0, counted));
    ASSERT_FALSE(seconds.empty()) << captions.seen().join(" | ").toStdString();
    EXPECT_EQ(seconds.front(), 1);
    EXPECT_TRUE(StrictlyRising(seconds));
    const std::vector<int> percents = Percentages(details.mid(counted));
    if (c.percentagesFollow) {
        EXPECT_TRUE(StrictlyRising(percents)) << captions.seen().join(" | ").toStdString();
        EXPECT_EQ(percents.size(), 10u);
    } else {
        EXPECT_TRUE(percents.empty());
    }
    captions.expectOnly(kCaption, {c.activity});
    EXPECT_EQ(captions.seen().back(), kCaption);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, QuietStatement,
    ::testing::Values(QuietCase{"Shrink", Quiet::Shrink, "Shrink", "DBCC SHRINKDATABASE", false},
                      QuietCase{"Delete", Quiet::Delete, "Delete", "DROP DATABASE", false},
                      QuietCase{"Restore", Quiet::Restore, "Restore", "CREATE DATABASE", true},
                      QuietCase{"RestoreCheck", Quiet::RestoreOver, "Restore", "RESTORE VERIFYONLY", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user takes a while to answer each dialog: beside it the caption is the
// edition's own, and the statement after a question counts its own seconds.
TEST_F(LiveWindow, BesideTheRunsQuestionsAndMessagesTheCaptionIsTheEditionsOwn) {
    intoBackupModeWith("Sales");
    server->delayStatement("DROP DATABASE", 1200ms);
    dialogs.answerConfirm(true);
    dialogs.answerConfirm(true);
    dialogs.expectMessage("Baza de date Sales a fost stearsa !");
    QStringList besideDialogs;
    dialogs.setObserver([&](const ScriptedDialogs::Shown&) {
        QEventLoop answering;
        QTimer::singleShot(1200ms, &answering, &QEventLoop::quit);
        answering.exec();
        besideDialogs << form->windowTitle();
    });
    Captions captions(form.get());

    form->sbDelete->click();

    EXPECT_EQ(besideDialogs, QStringList(3, kCaption));
    const std::vector<int> seconds = Seconds(captions.details(kCaption, "Delete"));
    ASSERT_FALSE(seconds.empty()) << captions.seen().join(" | ").toStdString();
    EXPECT_EQ(seconds.front(), 1);
    captions.expectOnly(kCaption, {"Delete"});
}

// A run tells nothing of the run before it: after a back-up that reached 100%, a
// shrink counts its seconds.
TEST_F(LiveWindow, ARunStartsWithoutThePreviousRunsPercentage) {
    intoBackupModeWith("Sales");
    form->edtCaleBak->setText(files.file("Sales.bak"));
    server->setProgressDelay(150ms);
    dialogs.expectMessage(kBackedUp);
    Captions backUp(form.get());
    form->sbBackUp->click();
    const std::vector<int> percents = Percentages(backUp.details(kCaption, "Back-up"));
    ASSERT_FALSE(percents.empty()) << backUp.seen().join(" | ").toStdString();
    ASSERT_EQ(percents.back(), 100);

    server->setProgressDelay(0ms);
    server->delayStatement("DBCC SHRINKDATABASE", 1200ms);
    dialogs.expectMessage(kShrunk);
    Captions shrink(form.get());
    form->sbShrink->click();

    const std::vector<int> seconds = Seconds(shrink.details(kCaption, "Shrink"));
    ASSERT_FALSE(seconds.empty()) << shrink.seen().join(" | ").toStdString();
    EXPECT_EQ(seconds.front(), 1);
    shrink.expectOnly(kCaption, {"Shrink"});
}

// The restore asks the server for its progress, as the back-up does.
TEST_F(LiveWindow, TheCaptionShowsTheRestoresPercentages) {
    const QString backup = files.file("Sales.bak");
    adminConnection()->Execute(("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "'").toStdString());
    form->edtCaleBD->setText(files.path());
    form->edtCaleBak->setText(backup);
    form->ComboBox1->setEditText("Nou");
    typeLogin(kAdminLogin, kAdminPassword);
    server->setProgressDelay(200ms);
    dialogs.expectMessage(kRestored);
    Captions captions(form.get());

    form->sbRestore->click();

    const std::vector<int> percents = Percentages(captions.details(kCaption, "Restore"));
    EXPECT_GE(percents.size(), 3u) << captions.seen().join(" | ").toStdString();
    EXPECT_TRUE(StrictlyRising(percents));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(captions.seen().back(), kCaption);
}

// Clicks and keys on the controls that are not boxes are dropped for the whole
// run, at its pacing points too: Zip, the server version, the mode box, the
// operation buttons. The window repaints meanwhile.
TEST_F(LiveWindow, ClicksOnTheOtherControlsDuringARunAreDroppedWhileTheWindowRepaints) {
    intoBackupModeWith("Sales");
    form->show();
    server->delayStatement("DBCC SHRINKDATABASE", 1500ms);
    PaintCounter painted(form.get());
    int paintsDuringStatement = 0;
    QTimer::singleShot(200ms, form.get(), [&] {
        PostClick(form->cbZip);
        PostSpace(form->cbZip);
        PostClick(form->RadioGroup1->Button(1));
        PostClick(form->cbBackUp);
        PostClick(form->sbShrink);
        PostClick(form->sbDelete);
        painted.paints = 0;
        form->update();
    });
    QTimer::singleShot(1000ms, form.get(), [&] { paintsDuringStatement = painted.paints; });
    std::vector<bool> zipAtPacing;
    ui::SetProcessMessagesHook([&] { zipAtPacing.push_back(form->cbZip->isChecked()); });
    dialogs.expectMessage(kShrunk);

    EXPECT_EQ(story(form->sbShrink),
              (QStringList{"sql: " + kShrinkSales, "pacing", "message: " + kShrunk, "pacing"}));
    QCoreApplication::processEvents();
    EXPECT_GT(paintsDuringStatement, 0);
    EXPECT_EQ(zipAtPacing, (std::vector<bool>{false, false}));
    EXPECT_FALSE(form->cbZip->isChecked());
    EXPECT_EQ(form->RadioGroup1->ItemIndex(), 0);
    EXPECT_TRUE(form->cbBackUp->isChecked());
    EXPECT_EQ(statements(), QStringList{kShrinkSales});
}

// A name typed while the restore looks the database up, and a path typed into
// the backup file box, reach neither the question nor the statements that follow:
// the statement log names one database and one file throughout. What was typed
// is in the boxes once the run has ended.
TEST_F(LiveWindow, ANameTypedDuringTheLookupWaitsForTheRunsEnd) {
    const QString backup = files.file("Sales.bak");
    adminConnection()->Execute(("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "'").toStdString());
    ASSERT_TRUE(QDir().mkpath(files.file("data")));
    const QString folder = files.file("data") + "/";
    form->edtCaleBD->setText(files.file("data"));
    form->edtCaleBak->setText(backup);
    typeLogin(kAdminLogin, kAdminPassword);
    form->show();
    QApplication::setActiveWindow(form.get());
    form->ComboBox1->setEditText("Sales");
    form->ComboBox1->setFocus(Qt::OtherFocusReason);
    server->clearStatementLog();
    server->delayStatement("SELECT * FROM sysdatabases WHERE", 1000ms);
    QTimer::singleShot(300ms, form.get(), [&] {
        PostTyping(QApplication::focusWidget(), "man");
        PostTyping(form->edtCaleBak, "2");
    });
    std::vector<QString> namesAtPacing;
    ui::SetProcessMessagesHook([&] { namesAtPacing.push_back(form->ComboBox1->currentText()); });
    const QString overwrite = QStringLiteral("Baza de date exista\r\nDoriti sa fie restaurata?");
    dialogs.answerConfirm(true, overwrite);
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(story(form->sbRestore),
              (QStringList{
                  "pacing", "sql: SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))",
                  "sql: SELECT * FROM sysdatabases WHERE name = N'Sales'", "pacing", "confirm: " + overwrite,
                  "pacing", "sql: RESTORE FILELISTONLY FROM DISK = N'" + backup + "'",
                  "sql: RESTORE VERIFYONLY FROM DISK = N'" + backup + "'",
                  "sql: RESTORE DATABASE [Sales] FROM DISK = N'" + backup +
                      "' WITH RECOVERY, REPLACE, MOVE N'Sales' TO N'" + folder +
                      "Sales_DATA.MDF', MOVE N'Sales_log' TO N'" + folder + "Sales_LOG.LDF', STATS = 10",
                  "sql: EXEC sp_dboption N'Sales', 'trunc. log on chkpt.', 'TRUE'", "pacing",
                  "message: " + kRestored, "pacing"}));
    EXPECT_EQ(namesAtPacing, std::vector<QString>(5, "Sales"));
    QCoreApplication::processEvents();
    EXPECT_EQ(form->ComboBox1->currentText(), "Salesman");
    EXPECT_EQ(form->edtCaleBak->text(), backup + "2");
    EXPECT_FALSE(server->engine().hasDatabase("Salesman"));
    // The settings saved the boxes as they were while the run lasted.
    EXPECT_EQ(dir.read("backup.ini"),
              savedBytes(files.file("data").toUtf8(), backup.toUtf8(), "Contabilitate,Salarii,Sales"));
}

// Every kind of input to an edit box during a run is held and delivered after
// it, in its order: a mouse press that moves the caret, a key, input-method text,
// a paste and a drop.
TEST_F(LiveWindow, KeysInputMethodTextPastesAndDropsAreDeliveredInTheirOrderAfterTheRun) {
    intoBackupModeWith("Sales");
    form->edtCaleBak->setText("/b.bak");
    form->show();
    QApplication::setActiveWindow(form.get());
    QGuiApplication::clipboard()->setText("C");
    QMimeData dropped;
    dropped.setText("D");
    server->delayStatement("DBCC SHRINKDATABASE", 1000ms);
    QLineEdit* box = form->edtCaleBak;
    QTimer::singleShot(300ms, form.get(), [&] {
        const QPointF start(1, box->height() / 2.0);
        QCoreApplication::postEvent(box,
                                    new QMouseEvent(QEvent::MouseButtonPress, start, box->mapToGlobal(start),
                                                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(box, new QMouseEvent(QEvent::MouseButtonRelease, start,
                                                         box->mapToGlobal(start), Qt::LeftButton,
                                                         Qt::NoButton, Qt::NoModifier));
        PostTyping(box, "A");
        auto* composed = new QInputMethodEvent;
        composed->setCommitString("B");
        QCoreApplication::postEvent(box, composed);
        PostKey(box, Qt::Key_V, QString(), Qt::ControlModifier);
        // A drag enters, then drops, as the desktop delivers a drop.
        const QPoint end(box->width() - 2, box->height() / 2);
        QCoreApplication::postEvent(
            box, new QDragEnterEvent(end, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(
            box, new QDropEvent(end, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier));
    });
    std::vector<QString> textAtPacing;
    ui::SetProcessMessagesHook([&] { textAtPacing.push_back(box->text()); });
    dialogs.expectMessage(kShrunk);

    form->sbShrink->click();
    EXPECT_EQ(textAtPacing, std::vector<QString>(2, "/b.bak"));
    EXPECT_EQ(box->text(), "/b.bak");
    QCoreApplication::processEvents();

    EXPECT_EQ(box->text(), "ABC/b.bakD");
}

// Keys typed while the switch into backup mode reads the list pick no name from
// it; what was typed into an edit box meanwhile arrives after the switch.
TEST_F(LiveWindow, KeysTypedWhileTheModeSwitchReadsTheListPickNoName) {
    form->show();
    QApplication::setActiveWindow(form.get());
    typeLogin(kAdminLogin, kAdminPassword);
    server->delayStatement("SELECT * FROM sysdatabases", 1000ms);
    QTimer::singleShot(300ms, form.get(), [&] {
        PostTyping(form->ComboBox1, "S");
        PostTyping(form->edtServer, "x");
    });
    const QString address = form->edtServer->text();

    form->cbBackUp->click();
    ASSERT_TRUE(form->cbBackUp->isChecked());
    QCoreApplication::processEvents();

    EXPECT_EQ(form->ComboBox1->currentIndex(), -1);
    EXPECT_EQ(form->ComboBox1->currentText(), "");
    EXPECT_EQ(form->edtServer->text(), address + "x");
}

TEST_F(LiveWindow, ACloseRequestDuringAStatementClosesTheWindowOnlyOnceTheRunHasEnded) {
    intoBackupModeWith("Sales");
    form->show();
    server->delayStatement("DBCC SHRINKDATABASE", 1000ms);
    // As the title bar's button asks it.
    QTimer::singleShot(200ms, form.get(), [&] { form->windowHandle()->close(); });
    std::vector<bool> shownAtPacing;
    ui::SetProcessMessagesHook([&] { shownAtPacing.push_back(form->isVisible()); });
    dialogs.expectMessage(kShrunk);

    EXPECT_EQ(story(form->sbShrink),
              (QStringList{"sql: " + kShrinkSales, "pacing", "message: " + kShrunk, "pacing"}));
    EXPECT_EQ(shownAtPacing, (std::vector<bool>{true, true}));
    EXPECT_FALSE(form->isVisible());
}

TEST_F(LiveWindow, CloseClickedAtAPacingPointClosesTheWindowOnlyOnceTheRunHasEnded) {
    intoBackupModeWith("Sales");
    form->show();
    std::vector<bool> shownAtPacing;
    ui::SetProcessMessagesHook([&] {
        if (shownAtPacing.empty())
            PostClick(form->sbClose);
        shownAtPacing.push_back(form->isVisible());
    });
    dialogs.expectMessage(kShrunk);

    EXPECT_EQ(story(form->sbShrink),
              (QStringList{"sql: " + kShrinkSales, "pacing", "message: " + kShrunk, "pacing"}));
    EXPECT_EQ(shownAtPacing, (std::vector<bool>{true, true}));
    EXPECT_FALSE(form->isVisible());
    // Closing saves nothing beyond what the run's own success saved.
    EXPECT_EQ(dir.read("backup.ini"),
              savedBytes("/srv/data/", "/srv/backups/Sales.bak", "Contabilitate,Salarii"));
}

// The statement runs on a thread of its own now; its time-out still cancels it on
// the server rather than waiting for it to end.
TEST_F(LiveWindow, ACommandTimeOutStillCancelsTheStatementAndShowsTheProvidersText) {
    intoBackupModeWith("Sales");
    form->ADOConnection.SetCommandTimeout(1);
    server->delayStatement("DBCC SHRINKDATABASE", 60s);
    const QString timedOut = QStringLiteral("Adaptive Server connection timed out");
    dialogs.expectMessage(timedOut);
    HangDetector watchdog(std::chrono::seconds(30), "a statement past its command time-out");

    EXPECT_EQ(story(form->sbShrink),
              (QStringList{"sql: " + kShrinkSales, "pacing", "message: " + timedOut, "pacing"}));
    EXPECT_EQ(form->windowTitle(), kCaption);
}

class LiveArchive : public LiveWindow {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override { config.databases.push_back({"Mare", 24}); }
};

TEST_F(LiveArchive, TheArchiveStepsPercentageRisesAndItsOutcomeIsAsBefore) {
    intoBackupModeWith("Mare");
    const QString path = files.file("Mare.bak");
    form->edtCaleBak->setText(path);
    form->cbZip->setChecked(true);
    archive::SetNowOverride(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 7)));
    // The run has lasted more than a second when the archive step begins.
    server->setProgressDelay(120ms);
    // The archive step's pacing comes before it deletes the backup file.
    qint64 backupSize = -1;
    ui::SetProcessMessagesHook([&] {
        if (backupSize < 0)
            backupSize = QFileInfo(path).size();
    });
    Captions captions(form.get());
    dialogs.expectMessage(kBackedUp);

    form->sbBackUp->click();

    EXPECT_EQ(dialogs.texts(), QStringList{kBackedUp});
    EXPECT_EQ(files.entries(), QStringList{"Mare_20240131_142507.zip"});
    const QString zip = files.file("Mare_20240131_142507.zip");
    const ToolRun unzip = UnzipTest(zip);
    EXPECT_TRUE(unzip.ok) << unzip.output.toStdString();
    const ZipListing listing = PythonZipListing(zip, {}, false);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "Mare.bak");
    EXPECT_EQ(listing.entries[0].size, backupSize);

    const std::vector<int> percents = Percentages(captions.details(kCaption, "Zip"));
    EXPECT_GE(percents.size(), 3u);
    EXPECT_TRUE(StrictlyRising(percents)) << captions.seen().join(" | ").toStdString();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    captions.expectOnly(kCaption, {"Back-up", "Zip"});
    EXPECT_EQ(captions.seen().back(), kCaption);
}

} // namespace

// A sign-in that waits for a server that never answers: the caption counts the wait, and a close
// request (the title bar's, or a click on Close) ends the run there and closes the window at once,
// with no second sign-in, no message, no statement and nothing saved, whenever in the wait it comes;
// one that comes as the run starts, before it signs in, ends it as the sign-in begins. So does one
// during a statement that only reads, which a stalled server never answers: the statement is
// cancelled with its connection and nothing more is sent.

#include "tests/app/LiveWindow.h"
#include "tests/support/HangDetector.h"
#include "tests/support/SilentServer.h"
#include "tests/support/WindowWithServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QString kCaption = QStringLiteral("Velkora  -  NG 1.0");

// Whose sign-in waits: the switch into backup mode, the restore's, or the one with which a Shrink
// opens the connection again, the server having gone silent since the switch.
enum class Signing { ModeSwitch, Restore, Shrink };
enum class CloseBy { TitleBar, CloseButton };
// When the close request comes: as the run starts (the restore takes it at its first pacing point,
// before it signs in; the others in the wait, before the server has taken the connection), once
// the server has the sign-in's PRELOGIN, or between two of the wait's slices of a second.
enum class Moment { AsTheRunStarts, AfterPrelogin, BetweenSlices };

struct SilentCase {
    const char* name;
    SilentServer::Kind kind;
    Signing signing;
    CloseBy close;
    Moment moment;
};

// A close that is honoured only part of the time must not pass: every case is tried this often.
constexpr int kTries = 7;

class CloseDuringASignIn : public WindowWithServer, public ::testing::WithParamInterface<SilentCase> {
protected:
    // One try: the run signs in to a silent server and the close comes at the case's moment.
    void tryOnce() {
        const SilentCase& c = GetParam();
        // Ended by the close, the run takes a second at most; anything longer is the fault.
        HangDetector watchdog(std::chrono::seconds(12),
                              "a close request during a sign-in to a silent server");
        SilentServer silent(c.kind);
        TempFolder files;
        files.write("Sales.bak", "a backup");
        createForm();
        typeLogin(kAdminLogin, kAdminPassword);
        QAbstractButton* button = form->cbBackUp;
        switch (c.signing) {
        case Signing::ModeSwitch:
            form->edtServer->setText(QString::fromStdString(silent.Address()));
            break;
        case Signing::Restore:
            form->edtServer->setText(QString::fromStdString(silent.Address()));
            form->edtCaleBD->setText(files.path());
            form->edtCaleBak->setText(files.file("Sales.bak"));
            form->ComboBox1->setEditText("Sales");
            button = form->sbRestore;
            break;
        case Signing::Shrink:
            intoBackupMode();
            pick("Sales");
            form->ADOConnection.Close();
            form->ADOConnection.SetConnectionString(
                ops::SqlLoginConnectionString(kAdminLogin, kAdminPassword, silent.Address()));
            button = form->sbShrink;
            break;
        }
        server->clearStatementLog();
        const QByteArray settings = dir.read("backup.ini");
        form->show();
        Captions captions(form.get());
        bool requested = false;
        bool goneAtOnce = false;
        const auto requestClose = [&] {
            requested = true;
            if (c.close == CloseBy::TitleBar)
                form->windowHandle()->close();
            else
                SendClick(form->sbClose);
            goneAtOnce = !form->isVisible();
        };
        QTimer poll;
        switch (c.moment) {
        case Moment::AsTheRunStarts:
            QTimer::singleShot(0, form.get(), requestClose);
            break;
        case Moment::AfterPrelogin:
            poll.setInterval(5);
            QObject::connect(&poll, &QTimer::timeout, form.get(), [&] {
                const std::vector<std::string> received = silent.Received();
                if (requested || received.empty() || received[0].empty())
                    return;
                poll.stop();
                requestClose();
            });
            poll.start();
            break;
        case Moment::BetweenSlices:
            QTimer::singleShot(2300ms, form.get(), requestClose);
            break;
        }

        button->click();

        ASSERT_TRUE(requested);
        // At a pacing point before the sign-in the close is held, and taken once the sign-in begins.
        if (c.moment != Moment::AsTheRunStarts || c.signing != Signing::Restore) {
            EXPECT_TRUE(goneAtOnce);
        }
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(dialogs.shown().empty());
        if (c.moment == Moment::BetweenSlices) {
            const std::vector<int> seconds = Seconds(captions.details(kCaption, "Conectare"));
            ASSERT_GE(seconds.size(), 2u) << captions.seen().join(" | ").toStdString();
            EXPECT_EQ(seconds[0], 1);
            EXPECT_EQ(seconds[1], 2);
            EXPECT_TRUE(StrictlyRising(seconds));
        }
        EXPECT_EQ(form->windowTitle(), kCaption);
        EXPECT_TRUE(statements().isEmpty());
        EXPECT_EQ(dir.read("backup.ini"), settings);
        if (c.kind == SilentServer::Kind::Accepting) {
            // At most one sign-in, which got no further than its first message.
            ASSERT_LE(silent.Connections(), 1);
            for (const std::string& received : silent.Received()) {
                if (!received.empty()) {
                    EXPECT_EQ(received[0], '\x12');
                }
            }
        }
        if (c.moment != Moment::AsTheRunStarts) {
            EXPECT_EQ(silent.Connections(), c.kind == SilentServer::Kind::Accepting ? 1 : 0);
        }
    }
};

TEST_P(CloseDuringASignIn, EndsTheRunThereAndClosesTheWindowAtOnce) {
    for (int t = 1; t <= kTries && !HasFailure(); ++t) {
        SCOPED_TRACE("try " + std::to_string(t));
        tryOnce();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CloseDuringASignIn,
    ::testing::Values(SilentCase{"ModeSwitchAsItStarts", SilentServer::Kind::Accepting, Signing::ModeSwitch,
                                 CloseBy::TitleBar, Moment::AsTheRunStarts},
                      SilentCase{"ModeSwitchAfterPrelogin", SilentServer::Kind::Accepting,
                                 Signing::ModeSwitch, CloseBy::TitleBar, Moment::AfterPrelogin},
                      SilentCase{"ModeSwitchBetweenSlices", SilentServer::Kind::Accepting,
                                 Signing::ModeSwitch, CloseBy::TitleBar, Moment::BetweenSlices},
                      SilentCase{"RestoreAsItStarts", SilentServer::Kind::Accepting, Signing::Restore,
                                 CloseBy::TitleBar, Moment::AsTheRunStarts},
                      SilentCase{"RestoreAfterPrelogin", SilentServer::Kind::Accepting, Signing::Restore,
                                 CloseBy::CloseButton, Moment::AfterPrelogin},
                      SilentCase{"RestoreBetweenSlices", SilentServer::Kind::Accepting, Signing::Restore,
                                 CloseBy::CloseButton, Moment::BetweenSlices},
                      SilentCase{"ShrinkAfterPrelogin", SilentServer::Kind::Accepting, Signing::Shrink,
                                 CloseBy::TitleBar, Moment::AfterPrelogin},
                      SilentCase{"ShrinkBetweenSlices", SilentServer::Kind::Accepting, Signing::Shrink,
                                 CloseBy::CloseButton, Moment::BetweenSlices},
                      SilentCase{"ModeSwitchNeverConnecting", SilentServer::Kind::NeverConnecting,
                                 Signing::ModeSwitch, CloseBy::CloseButton, Moment::BetweenSlices},
                      SilentCase{"RestoreNeverConnecting", SilentServer::Kind::NeverConnecting,
                                 Signing::Restore, CloseBy::TitleBar, Moment::BetweenSlices}),
    [](const auto& info) { return std::string(info.param.name); });

// The statements that only read, each held up by the server far longer than the test may last.
enum class Reading { ModeSwitchList, RestoreVersion, RestoreLookup, RestoreFileList, RestoreCheck };

struct ReadingCase {
    const char* name;
    Reading reading;
    const char* delayed;
    bool later; // the close comes 1.3 s into the wait, else as the statement reaches the server
};

class CloseDuringAReadingStatement : public WindowWithServer,
                                     public ::testing::WithParamInterface<ReadingCase> {
protected:
    void tryOnce() {
        const ReadingCase& c = GetParam();
        HangDetector watchdog(std::chrono::seconds(12), "a close request during a statement that only reads");
        createForm();
        typeLogin(kAdminLogin, kAdminPassword);
        TempFolder files;
        QAbstractButton* button = form->cbBackUp;
        if (c.reading != Reading::ModeSwitchList) {
            const QString backup = files.file("Sales.bak");
            adminConnection()->Execute(("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "'").toStdString());
            ASSERT_TRUE(QDir().mkpath(files.file("data")));
            form->edtCaleBD->setText(files.file("data"));
            form->edtCaleBak->setText(backup);
            form->ComboBox1->setEditText(c.reading == Reading::RestoreCheck ? "Sales" : "Nou");
            if (c.reading == Reading::RestoreCheck)
                dialogs.answerConfirm(true);
            button = form->sbRestore;
        }
        server->clearStatementLog();
        server->delayStatement(c.delayed, 60s);
        const QByteArray settings = dir.read("backup.ini");
        form->show();
        bool requested = false;
        bool goneAtOnce = false;
        QStringList sentBeforeTheClose;
        QElapsedTimer arrived;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, form.get(), [&] {
            if (requested)
                return;
            if (!arrived.isValid()) {
                if (statements().isEmpty() || !statements().back().contains(c.delayed))
                    return;
                arrived.start();
            }
            if (c.later && arrived.elapsed() < 1300)
                return;
            requested = true;
            sentBeforeTheClose = statements();
            form->windowHandle()->close();
            goneAtOnce = !form->isVisible();
        });
        poll.start();

        button->click();

        ASSERT_TRUE(requested);
        EXPECT_TRUE(goneAtOnce);
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(statements(), sentBeforeTheClose);
        EXPECT_EQ(dialogs.pending(), 0u);
        EXPECT_EQ(dir.read("backup.ini"), settings);
        EXPECT_EQ(form->windowTitle(), kCaption);
        server->clearFaults();
        // The restore into a new name created it before its file list: the next try starts afresh.
        if (server->engine().hasDatabase("Nou"))
            adminConnection()->Execute("DROP DATABASE [Nou]");
    }
};

TEST_P(CloseDuringAReadingStatement, EndsTheRunThereAndClosesTheWindowAtOnce) {
    for (int t = 1; t <= kTries && !HasFailure(); ++t) {
        SCOPED_TRACE("try " + std::to_string(t));
        tryOnce();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, CloseDuringAReadingStatement,
    ::testing::Values(
        ReadingCase{"ModeSwitchList", Reading::ModeSwitchList, "SELECT * FROM sysdatabases", false},
        ReadingCase{"ModeSwitchListLater", Reading::ModeSwitchList, "SELECT * FROM sysdatabases", true},
        ReadingCase{"RestoreVersion", Reading::RestoreVersion, "SERVERPROPERTY('ProductVersion')", false},
        ReadingCase{"RestoreLookupLater", Reading::RestoreLookup, "FROM sysdatabases WHERE", true},
        ReadingCase{"RestoreFileList", Reading::RestoreFileList, "RESTORE FILELISTONLY", false},
        ReadingCase{"RestoreCheckLater", Reading::RestoreCheck, "RESTORE VERIFYONLY", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

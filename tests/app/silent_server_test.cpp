// A sign-in that waits for a server that never answers: the caption counts the wait, and a close
// request (the title bar's, or a click on Close) ends the run there and closes the window at once,
// with no second sign-in, no message, no statement and nothing saved.

#include "tests/app/LiveWindow.h"
#include "tests/support/HangDetector.h"
#include "tests/support/SilentServer.h"
#include "tests/support/WindowWithServer.h"

#include <QTimer>
#include <QWindow>
#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString kCaption = QStringLiteral("Velkora  -  NG 1.0");

// Whose sign-in waits: the switch into backup mode, the restore's, or the one with which a Shrink
// opens the connection again, the server having gone silent since the switch.
enum class Signing { ModeSwitch, Restore, Shrink };
enum class CloseBy { TitleBar, CloseButton };

struct SilentCase {
    const char* name;
    SilentServer::Kind kind;
    Signing signing;
    CloseBy close;
};

class CloseDuringASignIn : public WindowWithServer, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(CloseDuringASignIn, EndsTheRunThereAndClosesTheWindowAtOnce) {
    const SilentCase& c = GetParam();
    HangDetector watchdog(std::chrono::seconds(30), "a close request during a sign-in to a silent server");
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
    bool goneAtOnce = false;
    QTimer::singleShot(2300ms, form.get(), [&] {
        if (c.close == CloseBy::TitleBar)
            form->windowHandle()->close();
        else
            SendClick(form->sbClose);
        goneAtOnce = !form->isVisible();
    });

    button->click();

    EXPECT_TRUE(goneAtOnce);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(dialogs.shown().empty());
    const std::vector<int> seconds = Seconds(captions.details(kCaption, "Conectare"));
    ASSERT_GE(seconds.size(), 2u) << captions.seen().join(" | ").toStdString();
    EXPECT_EQ(seconds[0], 1);
    EXPECT_EQ(seconds[1], 2);
    EXPECT_TRUE(StrictlyRising(seconds));
    EXPECT_EQ(form->windowTitle(), kCaption);
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), settings);
    if (c.kind == SilentServer::Kind::Accepting) {
        // One sign-in, which got no further than its first message.
        ASSERT_EQ(silent.Connections(), 1);
        ASSERT_FALSE(silent.Received()[0].empty());
        EXPECT_EQ(silent.Received()[0][0], '\x12');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CloseDuringASignIn,
    ::testing::Values(
        SilentCase{"ModeSwitchAccepting", SilentServer::Kind::Accepting, Signing::ModeSwitch,
                   CloseBy::TitleBar},
        SilentCase{"RestoreAccepting", SilentServer::Kind::Accepting, Signing::Restore, CloseBy::CloseButton},
        SilentCase{"ShrinkAccepting", SilentServer::Kind::Accepting, Signing::Shrink, CloseBy::TitleBar},
        SilentCase{"ModeSwitchNeverConnecting", SilentServer::Kind::NeverConnecting, Signing::ModeSwitch,
                   CloseBy::CloseButton},
        SilentCase{"RestoreNeverConnecting", SilentServer::Kind::NeverConnecting, Signing::Restore,
                   CloseBy::TitleBar}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

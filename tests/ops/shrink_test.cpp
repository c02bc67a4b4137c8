// Shrink, and through it the operation frame every operation runs in.

#include "ops/Connection.h"
#include "ops/ConnectionString.h"
#include "tests/support/WindowWithServer.h"

#include <QDir>

namespace {

const QString kPickOne = QStringLiteral("Alegeti o baza de date.");
const QString kShrunk = QStringLiteral("Shrink-ul a fost realizat cu succes.");

class Shrink : public WindowInBackupMode {
protected:
    // The screen cursor at every pacing point of the click, and after it.
    std::vector<int> click(ui::TSpeedButton* button) {
        std::vector<int> cursors;
        ui::PacingHook previous = ui::SetProcessMessagesHook([&] { cursors.push_back(ui::ScreenCursor()); });
        button->click();
        ui::SetProcessMessagesHook(previous);
        EXPECT_EQ(ui::ScreenCursor(), ui::crDefault);
        EXPECT_FALSE(form->ADOConnection.Connected());
        return cursors;
    }
};

TEST_F(Shrink, WithNoDatabaseChosenSendsNothingAndSavesNothing) {
    dialogs.expectMessage(kPickOne);

    const std::vector<int> cursors = click(form->sbShrink);

    EXPECT_EQ(dialogs.texts(), QStringList{kPickOne});
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
    // Pacing on both sides of the message, under the busy cursor.
    EXPECT_EQ(cursors, (std::vector<int>{ui::crHourGlass, ui::crHourGlass}));
}

TEST_F(Shrink, SuccessSavesTheSettingsAndSaysSo) {
    pick("Sales");
    form->edtCaleBak->setText("/srv/backups/Other.bak");
    dialogs.expectMessage(kShrunk);

    click(form->sbShrink);

    EXPECT_EQ(statements(), QStringList{"DBCC SHRINKDATABASE ([Sales], 10)"});
    EXPECT_EQ(dialogs.texts(), QStringList{kShrunk});
    EXPECT_EQ(dir.read("backup.ini"), QByteArray("CaleFisiereBD=/srv/data/\r\n"
                                                 "CaleFisierBak=/srv/backups/Other.bak\r\n"
                                                 "DataBases=Contabilitate,Salarii\r\n"
                                                 "Server=") +
                                          serverAddress().toUtf8() + "\r\n");
}

TEST_F(Shrink, TheNextRunReopensTheClosedConnection) {
    pick("Sales");
    dialogs.expectMessage(kShrunk);
    dialogs.expectMessage(kShrunk);

    click(form->sbShrink);
    click(form->sbShrink);

    EXPECT_EQ(count("DBCC SHRINKDATABASE ([Sales], 10)"), 2);
}

TEST_F(Shrink, AServerErrorShowsItsOwnTextAndSavesNothing) {
    const std::string text = "The database could not be exclusively locked to perform the operation";
    server->failStatement({"SHRINKDATABASE", 1, {{5030, 16, 1, text}}});
    pick("Sales");
    dialogs.expectMessage(QString::fromStdString(text));

    click(form->sbShrink);

    // No full stop added, no success message.
    EXPECT_EQ(dialogs.texts(), QStringList{QString::fromStdString(text)});
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(Shrink, NamesReachTheServerAsOneBracketedIdentifier) {
    server->engine().ensureDatabase("Sales]Archive", 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->clearStatementLog();
    pick("Sales]Archive");
    dialogs.expectMessage(kShrunk);

    click(form->sbShrink);

    EXPECT_EQ(statements(), QStringList{"DBCC SHRINKDATABASE ([Sales]]Archive], 10)"});
}

TEST_F(Shrink, ANameOfBlanksIsSentAndTheServersErrorShown) {
    // A name still listed that the server no longer knows.
    form->ComboBox1->addItem("   ");
    pick("   ");
    const std::string expected = serverError("DBCC SHRINKDATABASE ([   ], 10)");
    server->clearStatementLog();
    dialogs.expectMessage(QString::fromStdString(expected));

    click(form->sbShrink);

    EXPECT_EQ(statements(), QStringList{"DBCC SHRINKDATABASE ([   ], 10)"});
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// Notes what the completion step had done by the time the general error display came up.
class ErrorDisplayWatch : public ScriptedDialogs {
public:
    explicit ErrorDisplayWatch(TForm1& form) : form_(form) {}
    void showError(const QString& caption, const QString& text) override {
        cursor = ui::ScreenCursor();
        connected = form_.ADOConnection.Connected();
        ScriptedDialogs::showError(caption, text);
    }
    int cursor = 1;
    bool connected = true;

private:
    TForm1& form_;
};

TEST_F(Shrink, ASaveSettingsFailureShowsNoSuccessButTheErrorDisplayAfterTheCompletionStep) {
    pick("Sales");
    // backup.ini turns into a folder: the settings can be written neither in place nor by replacing it.
    QFile::remove(dir.file("backup.ini"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("backup.ini"));
    ErrorDisplayWatch watch(*form);
    watch.expectError();

    click(form->sbShrink);

    ASSERT_EQ(watch.shown().size(), 1u);
    EXPECT_EQ(watch.shown()[0].kind, ui::DialogKind::Error);
    EXPECT_TRUE(watch.shown()[0].text.startsWith("Cannot create file"))
        << watch.shown()[0].text.toStdString();
    EXPECT_EQ(watch.cursor, ui::crDefault);
    EXPECT_FALSE(watch.connected);
    EXPECT_EQ(count("DBCC SHRINKDATABASE ([Sales], 10)"), 1);
}

TEST_F(Shrink, AClickWhileARunIsUnderWayIsIgnored) {
    pick("Sales");
    dialogs.expectMessage(kShrunk);
    bool clicked = false;
    ui::PacingHook previous = ui::SetProcessMessagesHook([&] {
        if (!clicked) {
            clicked = true;
            form->sbShrink->click();
        }
    });
    form->sbShrink->click();
    ui::SetProcessMessagesHook(previous);

    EXPECT_TRUE(clicked);
    EXPECT_EQ(count("DBCC SHRINKDATABASE ([Sales], 10)"), 1);
    EXPECT_EQ(dialogs.texts(), QStringList{kShrunk});
}

} // namespace

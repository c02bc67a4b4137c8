// Drop database: two questions, then the drop of exactly the named database.

#include "tests/support/ModalDialogCloser.h"
#include "tests/support/PostedInput.h"
#include "tests/support/WindowWithServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QStyleHints>
#include <QTimer>

namespace {

QString question(const QString& name) {
    return "Baza de date " + name + " va fi stearsa definitiv!\r\nDoriti sa continuati?";
}
QString dropped(const QString& name) {
    return "Baza de date " + name + " a fost stearsa !";
}

class Drop : public WindowInBackupMode {
protected:
    QStringList deleteClick() { return story(form->sbDelete); }
};

TEST_F(Drop, TwoQuestionsThenTheDropAndTheSettingsRewritten) {
    pick("Sales");
    form->edtCaleBak->setText("/srv/backups/Other.bak");
    dialogs.answerConfirm(true, question("Sales"));
    dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(dropped("Sales"));

    // No pacing between the two questions; the second takes Yes only after the
    // double-click interval.
    EXPECT_EQ(
        deleteClick(),
        (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"), "pacing",
                     "sql: DROP DATABASE [Sales]", "pacing", "message: " + dropped("Sales"), "pacing"}));
    ASSERT_EQ(dialogs.shown().size(), 3u);
    EXPECT_EQ(dialogs.shown()[0].yes, ui::YesAccepted::AtOnce);
    EXPECT_EQ(dialogs.shown()[1].yes, ui::YesAccepted::AfterDoubleClickInterval);
    EXPECT_FALSE(server->engine().hasDatabase("Sales"));
    EXPECT_TRUE(server->engine().hasDatabase("Stocuri"));
    EXPECT_EQ(dir.read("backup.ini"),
              savedBytes("/srv/data/", "/srv/backups/Other.bak", "Contabilitate,Salarii"));
    // The dropped name stays listed and chosen.
    EXPECT_EQ(form->ComboBox1->currentText(), "Sales");
    EXPECT_TRUE(ComboItems(form->ComboBox1).contains("Sales"));
}

TEST_F(Drop, AnythingButYesTwiceSendsNothingAndSavesNothing) {
    pick("Sales");
    dialogs.answerConfirm(false, question("Sales"));
    EXPECT_EQ(deleteClick(), (QStringList{"pacing", "confirm: " + question("Sales")}));

    dialogs.answerConfirm(true, question("Sales"));
    dialogs.answerConfirm(false, question("Sales"));
    EXPECT_EQ(deleteClick(),
              (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales")}));

    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(Drop, WithNoDatabaseChosenNothingIsAsked) {
    dialogs.expectMessage("Alegeti o baza de date.");
    EXPECT_EQ(deleteClick(), (QStringList{"pacing", "message: Alegeti o baza de date.", "pacing"}));
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(Drop, TheSecondDropOfTheSameNameShowsTheServersError) {
    pick("Sales");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(dropped("Sales"));
    deleteClick();
    const QByteArray afterFirst = dir.read("backup.ini");
    const QString missing = QString::fromStdString(serverError("DROP DATABASE [Sales]"));
    server->clearStatementLog();
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(missing);

    EXPECT_EQ(
        deleteClick(),
        (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"), "pacing",
                     "sql: DROP DATABASE [Sales]", "pacing", "message: " + missing, "pacing"}));
    EXPECT_EQ(dir.read("backup.ini"), afterFirst);
}

TEST_F(Drop, ANameWithABracketAndBlanksDropsExactlyThatDatabase) {
    server->engine().ensureDatabase("Old ]Sales 2", 1);
    server->engine().ensureDatabase("Old", 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->clearStatementLog();
    pick("Old ]Sales 2");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Old ]Sales 2"));
    dialogs.expectMessage(dropped("Old ]Sales 2"));

    deleteClick();

    EXPECT_EQ(statements(), QStringList{"DROP DATABASE [Old ]]Sales 2]"});
    EXPECT_FALSE(server->engine().hasDatabase("Old ]Sales 2"));
    EXPECT_TRUE(server->engine().hasDatabase("Old"));
    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
}

TEST_F(Drop, ADatabaseInUseIsNotDroppedAndNothingSaved) {
    server->setDatabaseInUse("Sales", true);
    const QString inUse = QString::fromStdString(serverError("DROP DATABASE [Sales]"));
    server->clearStatementLog();
    pick("Sales");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(inUse);

    EXPECT_EQ(deleteClick(),
              (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"),
                           "pacing", "sql: DROP DATABASE [Sales]", "pacing", "message: " + inUse, "pacing"}));
    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A name holding a format character (a right-to-left override) and a control character (BEL) is
// written out wherever it is shown: in the questions, in the server's error that names it and in
// the success message, so that no part of a line reads backwards. The server's own line breaks stay.
TEST_F(Drop, ANameHoldingInvisibleCharactersIsWrittenOutInEveryMessage) {
    const QString name = QString::fromUtf8("Sales\u202Ekab\x07.exe");
    const QString shown = "Sales\\u202Ekab\\u0007.exe";
    server->engine().ensureDatabase(name.toStdString(), 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->setDatabaseInUse(name.toStdString(), true);
    QString inUse = QString::fromStdString(serverError("DROP DATABASE [" + name.toStdString() + "]"));
    ASSERT_TRUE(inUse.contains(name));
    inUse.replace(name, shown);
    server->clearStatementLog();
    pick(name);
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question(shown));
    dialogs.expectMessage(inUse);
    deleteClick();
    EXPECT_TRUE(server->engine().hasDatabase(name.toStdString()));

    server->setDatabaseInUse(name.toStdString(), false);
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question(shown));
    dialogs.expectMessage(dropped(shown));
    deleteClick();
    EXPECT_FALSE(server->engine().hasDatabase(name.toStdString()));
}

// The Qt dialogs in place of the scripted ones, and the desktop's double-click
// interval at `interval` milliseconds, while it lives.
class RealDialogs {
public:
    explicit RealDialogs(int interval)
        : previous_(ui::SetDialogProvider(nullptr)),
          interval_(QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
    }
    ~RealDialogs() {
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval_);
        ui::SetDialogProvider(previous_);
    }
    RealDialogs(const RealDialogs&) = delete;
    RealDialogs& operator=(const RealDialogs&) = delete;

private:
    ui::DialogProvider* previous_;
    int interval_;
};

QAbstractButton* ButtonOf(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text)
            return button;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// The text of a real message box, as its label shows it.
QString Shown(QMessageBox& box) {
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    EXPECT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    return label ? label->text() : QString();
}

// On the real dialogs the name in both questions reads as the characters it holds:
// a tag is no markup, and a control or format character is written out. The
// second question takes No, by click or Esc, at once.
TEST_F(Drop, TheQuestionsShowTheNameAsTheCharactersItHolds) {
    struct Case {
        QString name;
        QString shown;
        bool escape;
    };
    const std::vector<Case> cases = {
        {"Test <s>Sales</s> copie", "Test <s>Sales</s> copie", false},
        {"<b>x</b>", "<b>x</b>", true},
        {QString::fromUtf8("Sales\u202Ekab.exe"), "Sales\\u202Ekab.exe", true},
        {QString::fromUtf8("Sa\u200Bles\r\nStocuri"), "Sa\\u200Bles\\u000D\\u000AStocuri", false},
    };
    for (const Case& c : cases)
        server->engine().ensureDatabase(c.name.toStdString(), 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->clearStatementLog();
    RealDialogs real(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        pick(c.name);
        QStringList seen;
        std::unique_ptr<ModalDialogStep> second;
        auto first = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
            seen << Shown(box);
            second = OnModalDialog<QMessageBox>([&](QMessageBox& again) {
                seen << Shown(again);
                if (c.escape) {
                    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                    QApplication::sendEvent(&again, &escape);
                } else {
                    SendClick(ButtonOf(again, "&No"));
                }
            });
            SendClick(ButtonOf(box, "&Yes"));
        });

        form->sbDelete->click();
        second.reset();

        EXPECT_EQ(seen, QStringList(2, question(c.shown)));
        EXPECT_TRUE(server->engine().hasDatabase(c.name.toStdString()));
    }
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// The second question comes up where the first was: a Yes click, Enter or Y 100 ms
// after it appears, the second half of a double-click, is ignored; a click once
// the double-click interval has passed is taken. All through the event queue.
TEST_F(Drop, TheSecondQuestionTakesYesOnlyAfterTheDoubleClickInterval) {
    pick("Sales");
    form->show();
    RealDialogs real(800);
    // Every message box of the run as it is shown, and how long the second stayed up.
    struct Watch : QObject {
        std::vector<QMessageBox*> shown;
        std::vector<QWidget*> parents;
        QElapsedTimer sinceSecond;
        qint64 secondUp = -1;
        bool openAfterEarlyYes = false;
        bool eventFilter(QObject* o, QEvent* e) override {
            auto* box = qobject_cast<QMessageBox*>(o);
            if (box == nullptr)
                return false;
            if (e->type() == QEvent::Show) {
                shown.push_back(box);
                parents.push_back(box->parentWidget());
                if (shown.size() == 1)
                    PostClick(ButtonOf(*box, "&Yes"));
                if (shown.size() == 3)
                    PostClick(ButtonOf(*box, "OK"));
                if (shown.size() == 2) {
                    sinceSecond.start();
                    QAbstractButton* yes = ButtonOf(*box, "&Yes");
                    QTimer::singleShot(100, box, [yes] { PostClick(yes); });
                    QTimer::singleShot(150, box, [yes] { PostKey(yes, Qt::Key_Return); });
                    // The mnemonic typed on the box itself, which clicks whichever button it names.
                    QTimer::singleShot(200, box, [box] { PostKey(box, Qt::Key_Y, "y"); });
                    QTimer::singleShot(400, box, [this, box] { openAfterEarlyYes = box->isVisible(); });
                    QTimer::singleShot(1000, box, [yes] { PostClick(yes); });
                }
            }
            if (e->type() == QEvent::Hide && shown.size() == 2 && box == shown[1] && secondUp < 0)
                secondUp = sinceSecond.elapsed();
            return false;
        }
    } watch;
    QApplication::instance()->installEventFilter(&watch);

    form->sbDelete->click();
    QApplication::instance()->removeEventFilter(&watch);

    ASSERT_EQ(watch.shown.size(), 3u);
    // Each belongs to the main window, the second question too, which comes up
    // when no window of the program is active.
    EXPECT_EQ(watch.parents, std::vector<QWidget*>(3, form.get()));
    EXPECT_TRUE(watch.openAfterEarlyYes) << "a click, Enter or Y within the interval answered Yes";
    EXPECT_GE(watch.secondUp, 800);
    EXPECT_EQ(statements(), QStringList{"DROP DATABASE [Sales]"});
    EXPECT_FALSE(server->engine().hasDatabase("Sales"));
}

} // namespace

// The operation frame itself, through bodies of the tests' own run as a handler
// runs them: early ends that a body forgets, errors that escape it, the order of
// the completion step, and input let through at a pacing point.

#include "app/operations/OperationFrame.h"
#include "tests/support/PostedInput.h"
#include "tests/support/WindowWithServer.h"
#include "ui/Error.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>

namespace {

const QString kShrink = QStringLiteral("DBCC SHRINKDATABASE ([Sales], 10)");
const QString kDone = QStringLiteral("Gata.");

class Frame : public WindowWithServer {
protected:
    void SetUp() override {
        WindowWithServer::SetUp();
        createForm();
        typeLogin(kAdminLogin, kAdminPassword);
        form->ADOConnection.SetConnectionString(
            ops::SqlLoginConnectionString(kAdminLogin, kAdminPassword, serverAddress().toStdString()));
        server->clearStatementLog();
        before = dir.read("backup.ini");
    }

    // The story of one run of `body` as a handler runs it, with "Gata." as its
    // success message.
    QStringList run(std::function<void(operations::OperationRun&)> body) {
        QPushButton button;
        QObject::connect(&button, &QPushButton::clicked, [&] {
            ui::RunEventHandler([&] {
                operations::RunOperation(
                    *form, operations::OperationSteps{body, nullptr, [] { ui::ShowPacedMessage(kDone); }});
            });
        });
        return story(&button);
    }

    QByteArray saved() const {
        return savedBytes("/srv/data/", "/srv/backups/Sales.bak", "Contabilitate,Salarii");
    }

    QByteArray before;
};

// A body that goes on after an early end can neither send anything more nor succeed.
TEST_F(Frame, AForgottenReturnAfterAnEarlyEndCannotTurnTheRunIntoASuccess) {
    const QString missing = QString::fromStdString(serverError("DROP DATABASE [Nope]"));
    struct Case {
        const char* name;
        std::function<void(ScriptedDialogs&)> script;
        std::function<void(operations::OperationRun&)> body;
        QStringList story;
    };
    const std::vector<Case> cases = {
        {"NameCheck",
         [](ScriptedDialogs& d) { d.expectMessage("Alegeti o baza de date."); },
         [](operations::OperationRun& r) {
             r.NameCheck();
             r.Guarded({kShrink});
         },
         {"pacing", "message: Alegeti o baza de date.", "pacing"}},
        {"Confirm",
         [](ScriptedDialogs& d) { d.answerConfirm(false, "Sigur?"); },
         [](operations::OperationRun& r) {
             r.Confirm("Sigur?");
             r.Guarded({kShrink});
         },
         {"confirm: Sigur?"}},
        {"PacedConfirm",
         [](ScriptedDialogs& d) { d.answerConfirm(false, "Sigur?"); },
         [](operations::OperationRun& r) {
             r.PacedConfirm("Sigur?");
             r.Guarded({kShrink});
         },
         {"pacing", "confirm: Sigur?"}},
        {"SwallowedByTheBody",
         [](ScriptedDialogs& d) { d.answerConfirm(false, "Sigur?"); },
         [](operations::OperationRun& r) {
             try {
                 r.Confirm("Sigur?");
             } catch (...) {
             }
             r.Guarded({kShrink});
         },
         {"confirm: Sigur?"}},
        {"Guarded",
         [&](ScriptedDialogs& d) { d.expectMessage(missing); },
         [](operations::OperationRun& r) {
             r.Guarded({"DROP DATABASE [Nope]"});
             r.Guarded({kShrink});
         },
         {"sql: DROP DATABASE [Nope]", "pacing", "message: " + missing, "pacing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script(dialogs);
        EXPECT_EQ(run(c.body), c.story);
        EXPECT_EQ(dir.read("backup.ini"), before);
    }
}

TEST_F(Frame, AnErrorEscapingTheBodyFailsTheRunUnlessTheWorkIsDone) {
    dialogs.expectError("Disk on fire.");
    EXPECT_EQ(run([](operations::OperationRun& r) {
                  r.Guarded({kShrink});
                  throw ui::Error("Disk on fire");
              }),
              (QStringList{"sql: " + kShrink, "error: Disk on fire."}));
    EXPECT_EQ(dir.read("backup.ini"), before);

    // Once the work is done on the server, the success branch runs first.
    dialogs.expectMessage(kDone);
    dialogs.expectError("Disk on fire.");
    EXPECT_EQ(
        run([](operations::OperationRun& r) {
            r.Guarded({kShrink});
            r.WorkDone();
            throw ui::Error("Disk on fire");
        }),
        (QStringList{"sql: " + kShrink, "pacing", "message: " + kDone, "pacing", "error: Disk on fire."}));
    EXPECT_EQ(dir.read("backup.ini"), saved());
}

// What the completion step had done when each dialog came up.
class StateAtDialogs : public ScriptedDialogs {
public:
    StateAtDialogs(TForm1& form, const TempFolder& dir) : form_(form), dir_(dir) {}
    struct State {
        QString text;
        int cursor;
        bool connected;
        QByteArray settings;
    };
    std::vector<State> states;

    void showMessage(const QString& caption, const QString& text) override {
        note(text);
        ScriptedDialogs::showMessage(caption, text);
    }
    void showError(const QString& caption, const QString& text) override {
        note(text);
        ScriptedDialogs::showError(caption, text);
    }

private:
    void note(const QString& text) {
        states.push_back(
            {text, ui::ScreenCursor(), form_.ADOConnection.Connected(), dir_.read("backup.ini")});
    }
    TForm1& form_;
    const TempFolder& dir_;
};

TEST_F(Frame, TheCompletionStepSavesThenShowsSuccessAndResetsBeforeTheErrorDisplay) {
    StateAtDialogs watch(*form, dir);
    auto body = [](bool fail) {
        return [fail](operations::OperationRun& r) {
            r.Guarded({kShrink});
            r.WorkDone();
            if (fail)
                throw ui::Error("Disk on fire.");
        };
    };
    watch.expectMessage(kDone);
    watch.expectError("Disk on fire.");
    run(body(true));
    ASSERT_EQ(watch.states.size(), 2u);
    // The success message: settings already saved, under the busy cursor.
    EXPECT_EQ(watch.states[0].settings, saved());
    EXPECT_EQ(watch.states[0].cursor, ui::crHourGlass);
    // The error display: after the cursor reset and the connection close.
    EXPECT_EQ(watch.states[1].cursor, ui::crDefault);
    EXPECT_FALSE(watch.states[1].connected);

    // A failed guard and a plain success leave the connection closed too (story checks it).
    watch.expectMessage(kDone);
    run(body(false));
    watch.expectMessage();
    run([](operations::OperationRun& r) { r.Guarded({kShrink, "DROP DATABASE [Nope]"}); });
    EXPECT_EQ(watch.states.back().cursor, ui::crHourGlass);
}

// The Drop reads the name afresh for its second question: a mode switch let
// through at the first pacing point would empty it.
TEST_F(Frame, InputToTheModeBoxAtAPacingPointIsDropped) {
    form->show();
    intoBackupMode();
    server->clearStatementLog();
    pick("Sales");
    const QString question = "Baza de date Sales va fi stearsa definitiv!\r\nDoriti sa continuati?";
    for (auto input : {PostClick, PostSpace}) {
        dialogs.answerConfirm(false, question);
        bool posted = false;
        ui::PacingHook previous = ui::SetProcessMessagesHook([&] {
            if (!posted) {
                posted = true;
                input(form->cbBackUp);
            }
        });
        EXPECT_EQ(story(form->sbDelete), (QStringList{"pacing", "confirm: " + question}));
        ui::SetProcessMessagesHook(previous);
        EXPECT_TRUE(form->cbBackUp->isChecked());
        EXPECT_EQ(form->ComboBox1->currentText(), "Sales");
    }

    // The same input outside a run does switch the mode.
    PostSpace(form->cbBackUp);
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->cbBackUp->isChecked());
}

TEST_F(Frame, ClicksOnTheChoosersAndTheModeBoxAtAPacingPointAreDropped) {
    form->show();
    form->ComboBox1->setEditText("Sales");
    form->edtCaleBak->setText(dir.file("none.bak"));
    const QString noFile = "Fisierul de back-up nu exista\r\nVa rugam sa-l alegeti?";
    dialogs.expectMessage(noFile);
    ui::PacingHook previous = ui::SetProcessMessagesHook([&] {
        for (QWidget* target : {static_cast<QWidget*>(form->sbCaleBD), static_cast<QWidget*>(form->sbCaleBak),
                                static_cast<QWidget*>(form->cbBackUp)})
            PostClick(target);
    });
    form->edtCaleBD->setText(dir.path());

    EXPECT_EQ(story(form->sbRestore), (QStringList{"pacing", "pacing", "message: " + noFile, "pacing"}));
    ui::SetProcessMessagesHook(previous);
    EXPECT_FALSE(form->cbBackUp->isChecked());
    EXPECT_TRUE(statements().isEmpty());

    // Outside a run the same clicks open the choosers.
    dialogs.answerFolder(std::nullopt);
    dialogs.answerOpenFile(std::nullopt);
    PostClick(form->sbCaleBD);
    PostClick(form->sbCaleBak);
    QCoreApplication::processEvents();
    EXPECT_EQ(dialogs.pending(), 0u);
}

} // namespace

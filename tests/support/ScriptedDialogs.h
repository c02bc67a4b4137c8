#pragma once

// ScriptedDialogs: the stand-in for every dialog of the program in tests.
//
//   ScriptedDialogs dialogs;                 // installed for this scope
//   dialogs.expectMessage("Alegeti o baza de date.");
//   dialogs.answerConfirm(true);             // the next dialog is a confirmation; Yes
//   dialogs.expectError();                   // any text
//   dialogs.answerFolder("/srv/data");       // or std::nullopt: cancelled
//   dialogs.answerOpenFile("/srv/b.bak");    // or std::nullopt: cancelled
//   form->sbShrink->click();
//   EXPECT_EQ(dialogs.texts(), QStringList{...});
//
// Each dialog the program shows takes the next scripted step. A dialog of another
// kind than scripted, a text other than the one given, or a dialog when nothing is
// scripted fails the test (ADD_FAILURE, no exception) and is answered No / OK /
// cancelled. Scripted steps still unused when the object goes fail the test too.
// Everything shown is recorded in shown(), in order.

#include "tests/support/QtPrinters.h"
#include "ui/Dialogs.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class ScriptedDialogs : public ui::DialogProvider {
public:
    struct Shown {
        ui::DialogKind kind;
        // Message, Confirmation, Error: the caption and the text as displayed
        // (an error's text with the full stop the display adds).
        // FolderBrowser: caption = title, text = initial folder.
        // OpenFile: caption empty, text = initial folder, fileName = proposed file.
        QString caption;
        QString text;
        QString fileName;
        // ui::ProcessMessagesCount() when the dialog was shown, to check pacing.
        long long pacing = 0;
        // Confirmation: when the dialog was to take Yes.
        ui::YesAccepted yes = ui::YesAccepted::AtOnce;
    };

    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    // Without a text, any text is accepted.
    void expectMessage(std::optional<QString> text = std::nullopt);
    void expectError(std::optional<QString> text = std::nullopt);
    void answerConfirm(bool yes, std::optional<QString> text = std::nullopt);
    void answerFolder(std::optional<QString> folder);
    void answerOpenFile(std::optional<QString> file);

    const std::vector<Shown>& shown() const { return shown_; }
    // The texts of every message, confirmation and error shown, in order.
    QStringList texts() const;
    // Scripted steps not used yet.
    size_t pending() const { return script_.size(); }
    void clear();
    // Called with every dialog as it is shown, before it is answered.
    void setObserver(std::function<void(const Shown&)> observer) { observer_ = std::move(observer); }

    void showMessage(const QString& caption, const QString& text) override;
    bool confirm(const QString& caption, const QString& text, ui::YesAccepted yes) override;
    void showError(const QString& caption, const QString& text) override;
    std::optional<QString> browseForFolder(QWidget* owner, const QString& title,
                                           const QString& initialFolder) override;
    std::optional<QString> openFile(QWidget* owner, const QString& initialDir,
                                    const QString& fileName) override;

private:
    struct Step {
        ui::DialogKind kind;
        std::optional<QString> text;
        bool yes = false;
        std::optional<QString> answer;
    };
    // The step for a dialog of `kind` showing `text`, or nothing when it was
    // not scripted (the test has then failed).
    std::optional<Step> take(ui::DialogKind kind, const QString& text);
    void record(Shown shown);

    std::deque<Step> script_;
    std::vector<Shown> shown_;
    std::function<void(const Shown&)> observer_;
    ui::DialogProvider* previous_;
};

const char* DialogKindName(ui::DialogKind kind);

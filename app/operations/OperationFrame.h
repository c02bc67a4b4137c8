#pragma once

// The frame every database operation of the window runs in: busy cursor, the
// outcome, guarded statements that show their own error, and a completion step
// that always runs — success work and save settings only for a run that
// succeeded, then the cursor back to normal and the connection closed.

#include "ui/Dialogs.h"

#include <QString>
#include <functional>
#include <initializer_list>
#include <utility>

class TForm1;

namespace operations {

// A statement of a guard. One that writes a database or a backup file (a restore, its check, a
// back-up) runs without a command time-out: stopped part-way, it would leave the database it
// replaces in the middle of a restore, or a backup file already overwritten. A server whose machine
// or network is gone still ends it, through the connection's keepalive.
struct GuardedStatement {
    GuardedStatement(QString sql) : text(std::move(sql)) {}
    GuardedStatement(const char* sql) : text(QString::fromUtf8(sql)) {}
    QString text;
    bool withoutTimeout = false;
};
inline GuardedStatement WithoutTimeout(QString sql) {
    GuardedStatement statement(std::move(sql));
    statement.withoutTimeout = true;
    return statement;
}

// One run of one operation: its outcome and the steps its body is written in.
//
// Every early end (a failed name check, a confirmation not answered Yes, a failed
// guard, EndAsFailure) marks the run failed for good and leaves the body at once,
// by an exception that only RunOperation catches. A body that forgets to return
// after one of them can therefore neither send anything more nor succeed.
class OperationRun {
public:
    explicit OperationRun(TForm1& form) : form_(form) {}
    OperationRun(const OperationRun&) = delete;
    OperationRun& operator=(const OperationRun&) = delete;

    // Ends the run as a failure, with "Alegeti o baza de date." and message
    // pacing around it, when the database box is empty. A name of blanks passes.
    void NameCheck();
    // The confirmation dialog alone; any answer but Yes ends the run as a failure.
    // For the steps whose pacing differs from PacedConfirm's.
    void Confirm(const QString& text, ui::YesAccepted yes = ui::YesAccepted::AtOnce);
    // Message pacing, the confirmation dialog, and after Yes message pacing again.
    void PacedConfirm(const QString& text);
    // Runs the statements in turn as one unit. An error skips the rest and shows
    // its own text, unchanged, in a plain message box with message pacing around
    // it; the run has then failed and ends.
    void Guarded(std::initializer_list<GuardedStatement> statements);
    // The same for steps that are more than statements (a question to the server
    // whose answer decides the next statement).
    void Guarded(const std::function<void()>& steps);
    // Every other early end of the body (a missing folder or file).
    [[noreturn]] void EndAsFailure();
    // The operation's work is done on the server: from here on an error that
    // escapes the body no longer makes the run a failure.
    void WorkDone() { workDone_ = true; }
    bool IsWorkDone() const { return workDone_; }
    // Once true, never false again within the run.
    bool Failed() const { return failed_; }

    // What an early end throws; caught by RunOperation alone.
    struct Ended {};

private:
    void EndIfFailed() const;

    TForm1& form_;
    bool failed_ = false;
    bool workDone_ = false;
};

struct OperationSteps {
    std::function<void(OperationRun&)> body;
    // Success work before save settings, and after it (the success message).
    std::function<void()> beforeSave;
    std::function<void()> afterSave;
    // What the caption calls the run while it lasts: its button's text.
    QString activity{};
};

// Runs one operation. An error that escapes the body or the success work is
// raised again after the cursor reset and the connection close, for the
// handler's wrapper to show in the general error display.
//
// The run reads the name box and the paths afresh at each step, and lets pending
// input through at its pacing points: from its start to the end of its
// completion step the window's input is held as TForm1::HoldRunInput says, so
// that the lookup, the question and the statements all name what the boxes held
// at the click.
void RunOperation(TForm1& form, const OperationSteps& steps);

} // namespace operations

#pragma once

// The frame every database operation of the window runs in: busy cursor, the
// outcome flag, guarded statements that show their own error, and a completion
// step that always runs — success work and save settings only for a run that
// succeeded, then the cursor back to normal and the connection closed.

#include <QString>
#include <functional>
#include <initializer_list>

class TForm1;

// One run of one operation: its outcome flag and the steps its body is written in.
class OperationRun {
public:
    explicit OperationRun(TForm1& form) : form_(form) {}

    // 0 while the run has succeeded so far, 1 once it failed or was declined.
    int Flag = 0;

    // Ends the run as a failure, with "Alegeti o baza de date.", when the
    // database box is empty. A name of blanks passes.
    bool NameCheck();
    // The confirmation dialog; any answer but Yes ends the run as a failure.
    // Message pacing around it is the caller's, since it differs by operation.
    bool Confirm(const QString& text);
    // Runs the statements in turn as one unit. An error skips the rest and shows
    // its own text, unchanged, in a plain message box; the run has then failed.
    bool Guarded(std::initializer_list<QString> statements);
    // Every other early end of the body.
    void EndAsFailure() { Flag = 1; }
    // The operation's work is done on the server: from here on an error that
    // escapes the body no longer makes the run a failure.
    void WorkDone() { workDone_ = true; }
    bool IsWorkDone() const { return workDone_; }

private:
    TForm1& form_;
    bool workDone_ = false;
};

struct OperationSteps {
    std::function<void(OperationRun&)> body;
    // Success work before save settings, and after it (the success message).
    std::function<void()> beforeSave;
    std::function<void()> afterSave;
};

// Runs one operation. An error that escapes the body or the success work is
// raised again after the cursor reset and the connection close, for the
// handler's wrapper to show in the general error display. While a run is under
// way (its dialogs let pending input through) another one is not started.
void RunOperation(TForm1& form, const OperationSteps& steps);

// Message pacing, the plain message box, message pacing.
void ShowPacedMessage(const QString& text);

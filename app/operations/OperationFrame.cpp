#include "app/operations/OperationFrame.h"

#include "app/Unit1.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"
#include "ui/Error.h"

#include <exception>

namespace operations {

namespace {

// The window has one connection, and every completion step closes it: two runs
// at once would pull it from under each other.
bool runUnderWay = false;

class RunUnderWay {
public:
    RunUnderWay() { runUnderWay = true; }
    ~RunUnderWay() { runUnderWay = false; }
    RunUnderWay(const RunUnderWay&) = delete;
    RunUnderWay& operator=(const RunUnderWay&) = delete;
};

} // namespace

void OperationRun::EndAsFailure() {
    failed_ = true;
    throw Ended{};
}

void OperationRun::EndIfFailed() const {
    // A body whose own catch-all swallowed an early end still goes no further.
    if (failed_)
        throw Ended{};
}

void OperationRun::NameCheck() {
    EndIfFailed();
    if (!form_.ComboBox1->currentText().isEmpty())
        return;
    ui::ShowPacedMessage(QStringLiteral("Alegeti o baza de date."));
    EndAsFailure();
}

void OperationRun::Confirm(const QString& text, ui::YesAccepted yes) {
    EndIfFailed();
    if (!ui::ConfirmDialog(text, yes))
        EndAsFailure();
}

void OperationRun::PacedConfirm(const QString& text) {
    ui::ProcessMessages();
    Confirm(text);
    ui::ProcessMessages();
}

void OperationRun::Guarded(std::initializer_list<GuardedStatement> statements) {
    Guarded([&] {
        for (const GuardedStatement& statement : statements) {
            if (statement.withoutTimeout)
                form_.ADOConnection.Execute(statement.text.toStdString(),
                                            ops::DatabaseConnection::kNoTimeout);
            else
                form_.ADOConnection.Execute(statement.text.toStdString());
        }
    });
}

void OperationRun::Guarded(const std::function<void()>& steps) {
    EndIfFailed();
    try {
        steps();
    } catch (const ops::CallAbandoned&) {
        // The window is closing: the run ends here, with nothing to say.
        failed_ = true;
        throw;
    } catch (...) {
        // The run has failed before the box is shown: an error while showing
        // it must not leave a run that looks successful.
        failed_ = true;
        ui::ShowPacedMessage(
            ui::WithInvisibleCharactersEscaped(ui::CurrentExceptionMessage(), ui::LineBreaks::Kept));
        EndAsFailure();
    }
}

void RunOperation(TForm1& form, const OperationSteps& steps) {
    if (runUnderWay)
        return;
    RunUnderWay underWay;
    // Ends after the caption's own end and the completion step.
    ui::InputHold hold = form.HoldRunInput();
    RunCaption::Run caption(form.Caption(), steps.activity);

    OperationRun run(form);
    ui::SetScreenCursor(ui::crHourGlass);

    std::exception_ptr error;
    try {
        steps.body(run);
    } catch (const OperationRun::Ended&) {
        // An early end: the run has failed and says so itself.
    } catch (...) {
        error = std::current_exception();
    }

    const bool succeeded = !run.Failed() && (!error || run.IsWorkDone());
    try {
        if (succeeded) {
            if (steps.beforeSave)
                steps.beforeSave();
            form.SaveSettings();
            if (steps.afterSave)
                steps.afterSave();
        }
    } catch (...) {
        // As with an error raised while cleaning up, the later one is what the user sees.
        error = std::current_exception();
    }

    ui::SetScreenCursor(ui::crDefault);
    try {
        form.ADOConnection.Close();
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }

    if (error)
        std::rethrow_exception(error);
}

} // namespace operations

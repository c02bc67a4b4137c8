#include "ops/OperationFrame.h"

#include "app/Unit1.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"
#include "ui/Error.h"

#include <exception>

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

void ShowPacedMessage(const QString& text) {
    ui::ProcessMessages();
    ui::ShowMessage(text);
    ui::ProcessMessages();
}

bool OperationRun::NameCheck() {
    if (!form_.ComboBox1->currentText().isEmpty())
        return true;
    ShowPacedMessage(QStringLiteral("Alegeti o baza de date."));
    Flag = 1;
    return false;
}

bool OperationRun::Confirm(const QString& text) {
    if (ui::ConfirmDialog(text))
        return true;
    Flag = 1;
    return false;
}

bool OperationRun::Guarded(std::initializer_list<QString> statements) {
    Flag = 1;
    try {
        for (const QString& statement : statements)
            form_.ADOConnection.Execute(statement.toStdString());
        Flag = 0;
    } catch (...) {
        ShowPacedMessage(ui::CurrentExceptionMessage());
    }
    return Flag == 0;
}

void RunOperation(TForm1& form, const OperationSteps& steps) {
    if (runUnderWay)
        return;
    RunUnderWay underWay;

    OperationRun run(form);
    ui::SetScreenCursor(ui::crHourGlass);

    std::exception_ptr error;
    try {
        steps.body(run);
    } catch (...) {
        error = std::current_exception();
    }

    const bool succeeded = run.Flag == 0 && (!error || run.IsWorkDone());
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

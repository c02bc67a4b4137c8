#pragma once

// Acting on a real modal dialog from inside its own event loop:
//
//   auto step = OnModalDialog<QMessageBox>([](QMessageBox& box) { box.accept(); });
//   ui::QtDialogs().showMessage("Velkora", "Gata.");   // runs the dialog's loop
//
// The step runs once a modal dialog of that class is the active modal widget.
// Instead of hanging until ctest's time limit, the test fails when the dialog
// shown is of another class, when it is still open after the step, or when none
// is found within a few seconds (every modal dialog still open is then closed, so
// that the code under test returns); and when the returned object goes while the
// step has not run.

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <memory>

class ModalDialogStep {
public:
    ModalDialogStep(const char* className, std::function<bool(QWidget*)> matches,
                    std::function<void(QWidget*)> step);
    ~ModalDialogStep();
    ModalDialogStep(ModalDialogStep&&) = delete;
    ModalDialogStep& operator=(ModalDialogStep&&) = delete;

private:
    void poll();

    const char* className_;
    std::function<bool(QWidget*)> matches_;
    std::function<void(QWidget*)> step_;
    QTimer timer_;
    QElapsedTimer started_;
    bool done_ = false;
};

template <class Dialog> std::unique_ptr<ModalDialogStep> OnModalDialog(std::function<void(Dialog&)> step) {
    return std::make_unique<ModalDialogStep>(
        Dialog::staticMetaObject.className(), [](QWidget* w) { return qobject_cast<Dialog*>(w) != nullptr; },
        [step = std::move(step)](QWidget* w) { step(*qobject_cast<Dialog*>(w)); });
}

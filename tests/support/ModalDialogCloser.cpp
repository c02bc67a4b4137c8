#include "tests/support/ModalDialogCloser.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

constexpr int kPollMilliseconds = 10;
constexpr int kWatchdogMilliseconds = 5000;

// Closes whatever modal dialogs are open, so that the call that opened them returns.
void CloseModalDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible() && dialog->isModal())
            dialog->reject();
}

} // namespace

ModalDialogStep::ModalDialogStep(const char* className, std::function<bool(QWidget*)> matches,
                                 std::function<void(QWidget*)> step)
    : className_(className), matches_(std::move(matches)), step_(std::move(step)) {
    timer_.setInterval(kPollMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    started_.start();
    timer_.start();
}

ModalDialogStep::~ModalDialogStep() {
    if (!done_)
        ADD_FAILURE() << "no modal " << className_ << " was shown";
}

void ModalDialogStep::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
        if (started_.elapsed() < kWatchdogMilliseconds)
            return;
        ADD_FAILURE() << "no modal " << className_ << " found within " << kWatchdogMilliseconds << " ms";
        CloseModalDialogs();
    } else if (!matches_(modal)) {
        ADD_FAILURE() << "expected a modal " << className_ << ", found a "
                      << modal->metaObject()->className();
        CloseModalDialogs();
    } else {
        step_(modal);
        if (QApplication::activeModalWidget() == modal && modal->isVisible()) {
            ADD_FAILURE() << "the modal " << className_ << " was still open after the test's step";
            CloseModalDialogs();
        }
    }
    done_ = true;
    timer_.stop();
}

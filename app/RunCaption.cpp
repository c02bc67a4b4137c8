// The caption while the window waits for a statement, a sign-in or the archive
// step, and the progress that reaches it: the server's STATS messages and the
// bytes the archive step has read.

#include "app/Edition.h"
#include "app/Unit1.h"
#include "ui/BlockingCall.h"
#include "ui/Dialogs.h"

#include <QScopeGuard>
#include <algorithm>
#include <string>

namespace {

// "40 percent processed." (2005), "40 percent backed up." (2000): the percentage.
std::optional<int> PercentReported(const std::string& text) {
    int percent = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        percent = percent * 10 + (text[digits] - '0');
    if (digits == 0 || percent > 100 || text.compare(digits, 8, " percent") != 0)
        return std::nullopt;
    return percent;
}

} // namespace

void TForm1::ConnectProgress() {
    // Both callbacks run on the thread of the blocking call: they hand the
    // percentage over and touch nothing else.
    ADOConnection.SetBlockingCallRunner(
        [this](DatabaseConnection::Wait wait, const std::function<void()>& call) {
            if (wait == DatabaseConnection::Wait::Statement) {
                RunCaptionedCall(runActivity_, call);
                return;
            }
            // Nothing has reached the server yet: a close request may end the run here (closeEvent).
            signInWaiting_ = true;
            const auto waited = qScopeGuard([this] { signInWaiting_ = false; });
            RunCaptionedCall(QStringLiteral("Conectare"), call, ui::InputDuringCall::TakenAsAtAPacingPoint);
        });
    ADOConnection.SetMessageCallback([this](const DatabaseMessage& message) {
        if (const std::optional<int> percent = PercentReported(message.text))
            ui::PostToWindowThread([this, p = *percent] { ShowCallProgress(p); });
    });
#if VELKORA_ARCHIVING
    Zip1.OnProgress = [this](uint64_t bytesRead) {
        const int percent = archiveBytes_ == 0
                                ? 100
                                : static_cast<int>(std::min(bytesRead, archiveBytes_) * 100 / archiveBytes_);
        if (percent == archivePercent_)
            return;
        archivePercent_ = percent;
        ui::PostToWindowThread([this, percent] { ShowCallProgress(percent); });
    };
#endif
    callCaptionClock_.setInterval(1000);
    callCaptionClock_.setTimerType(Qt::PreciseTimer);
    connect(&callCaptionClock_, &QTimer::timeout, this, [this] {
        callCaptionShown_ = true;
        ShowCallCaption();
    });
}

void TForm1::BeginRunCaption(const QString& activity) {
    runActivity_ = activity;
    runToldOf_ = false;
}

void TForm1::EndRunCaption() {
    runActivity_.clear();
    runToldOf_ = false;
}

void TForm1::RunCaptionedCall(const QString& activity, const std::function<void()>& call,
                              ui::InputDuringCall input, std::optional<int> percent) {
    if (activity.isEmpty()) {
        ui::RunBlockingCall(call, input);
        return;
    }
    BeginCallCaption(activity);
    const auto ended = qScopeGuard([this] { EndCallCaption(); });
    if (percent)
        ShowCallProgress(*percent);
    ui::RunBlockingCall(call, input);
}

void TForm1::BeginCallCaption(const QString& activity) {
    callActivity_ = activity;
    callPercent_.reset();
    callCaptionShown_ = false;
    // Once the caption has told of the run, with nothing shown to the user since, a
    // percentage is worth telling at once: the caption goes straight on.
    callPercentAtOnce_ = runToldOf_ && messagesWhenToldOf_ == ui::MessagesShownCount();
    callStarted_.start();
    callCaptionClock_.start();
}

void TForm1::ShowCallProgress(int percent) {
    if (!callStarted_.isValid())
        return;
    callPercent_ = percent;
    callCaptionShown_ = callCaptionShown_ || callPercentAtOnce_;
    ShowCallCaption();
}

void TForm1::EndCallCaption() {
    callCaptionClock_.stop();
    callStarted_.invalidate();
    if (callCaptionShown_) {
        runToldOf_ = true;
        messagesWhenToldOf_ = ui::MessagesShownCount();
    }
    callCaptionShown_ = false;
    setWindowTitle(QString::fromUtf8(edition::kFormCaption));
}

void TForm1::ShowCallCaption() {
    if (!callCaptionShown_)
        return;
    QString detail;
    if (callPercent_) {
        detail = QString::number(*callPercent_) + u'%';
    } else {
        const qint64 seconds = callStarted_.elapsed() / 1000;
        detail = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    setWindowTitle(QString::fromUtf8(edition::kFormCaption) + QStringLiteral("  -  ") + callActivity_ + u' ' +
                   detail);
}

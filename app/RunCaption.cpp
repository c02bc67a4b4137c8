// The caption while the window waits for a statement, a sign-in or the archive
// step, and the progress that reaches it: the server's STATS messages and the
// bytes the archive step has read.

#include "app/RunCaption.h"

#include "app/Edition.h"
#include "app/Unit1.h"
#include "ui/BlockingCall.h"
#include "ui/Dialogs.h"

#include <QScopeGuard>
#include <QWidget>
#include <algorithm>
#include <string>

namespace {

// "40 percent processed." (2005), "40 percent backed up." (2000): the percentage.
std::optional<int> percentReported(const std::string& text) {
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
        [this](ops::DatabaseConnection::Wait wait, const std::function<void()>& call) {
            if (wait == ops::DatabaseConnection::Wait::Statement) {
                writeSent_ = true;
                RunCaptionedCall(runCaption_.RunActivity(), call);
                return;
            }
            // A sign-in gives the server nothing to act on, and a statement that only reads
            // changes nothing: a close request may end the run here (closeEvent).
            closeEndsTheWait_ = true;
            const auto waited = qScopeGuard([this] { closeEndsTheWait_ = false; });
            // One that came while the run got here, at a pacing point of its own, was held for
            // the run's end: unless the run has written already, it ends the run now, before the
            // call sends anything.
            if (closeHeld_ && !writeSent_) {
                closeHeld_ = false;
                close();
            }
            RunCaptionedCall(wait == ops::DatabaseConnection::Wait::SignIn ? QStringLiteral("Conectare")
                                                                           : runCaption_.RunActivity(),
                             call, ui::InputDuringCall::TakenAsAtAPacingPoint);
        });
    ADOConnection.SetMessageCallback([this](const ops::DatabaseMessage& message) {
        if (const std::optional<int> percent = percentReported(message.text))
            ui::PostToWindowThread([this, p = *percent] { runCaption_.Progress(p); });
    });
#if VELKORA_ARCHIVING
    Zip1.OnProgress = [this](uint64_t bytesRead) {
        const int percent = archiveBytes_ == 0
                                ? 100
                                : static_cast<int>(std::min(bytesRead, archiveBytes_) * 100 / archiveBytes_);
        if (percent == archivePercent_)
            return;
        archivePercent_ = percent;
        ui::PostToWindowThread([this, percent] { runCaption_.Progress(percent); });
    };
#endif
}

RunCaption& TForm1::Caption() {
    return runCaption_;
}

void TForm1::RunCaptionedCall(const QString& activity, const std::function<void()>& call,
                              ui::InputDuringCall input, std::optional<int> percent) {
    if (activity.isEmpty()) {
        ui::RunBlockingCall(call, input);
        return;
    }
    runCaption_.Begin(activity);
    const auto ended = qScopeGuard([this] { runCaption_.End(); });
    if (percent)
        runCaption_.Progress(*percent);
    ui::RunBlockingCall(call, input);
}

RunCaption::RunCaption(QWidget& window) : window_(window) {
    clock_.setInterval(1000);
    clock_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&clock_, &QTimer::timeout, &clock_, [this] {
        shown_ = true;
        show();
    });
}

RunCaption::Run::Run(RunCaption& caption, const QString& activity) : caption_(caption) {
    caption_.runActivity_ = activity;
    caption_.runToldOf_ = false;
}

RunCaption::Run::~Run() {
    caption_.runActivity_.clear();
    caption_.runToldOf_ = false;
}

void RunCaption::Begin(const QString& activity) {
    activity_ = activity;
    percent_.reset();
    shown_ = false;
    // Once the caption has told of the run, with nothing shown to the user since, a
    // percentage is worth telling at once: the caption goes straight on.
    percentAtOnce_ = runToldOf_ && messagesWhenToldOf_ == ui::MessagesShownCount();
    started_.start();
    clock_.start();
}

void RunCaption::Progress(int percent) {
    if (!started_.isValid())
        return;
    percent_ = percent;
    shown_ = shown_ || percentAtOnce_;
    show();
}

void RunCaption::End() {
    clock_.stop();
    started_.invalidate();
    if (shown_) {
        runToldOf_ = true;
        messagesWhenToldOf_ = ui::MessagesShownCount();
    }
    shown_ = false;
    window_.setWindowTitle(QString::fromUtf8(edition::kFormCaption));
}

void RunCaption::show() {
    if (!shown_)
        return;
    QString detail;
    if (percent_) {
        detail = QString::number(*percent_) + u'%';
    } else {
        const qint64 seconds = started_.elapsed() / 1000;
        detail = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    window_.setWindowTitle(QString::fromUtf8(edition::kFormCaption) + QStringLiteral("  -  ") + activity_ +
                           u' ' + detail);
}

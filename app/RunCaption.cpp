// The caption while a run lasts, and the progress that reaches it: the server's
// STATS messages and the bytes the archive step has read.

#include "app/Edition.h"
#include "app/Unit1.h"
#include "ui/BlockingCall.h"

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
    ADOConnection.SetBlockingCallRunner(ui::RunBlockingCall);
    ADOConnection.SetMessageCallback([this](const DatabaseMessage& message) {
        if (const std::optional<int> percent = PercentReported(message.text))
            ui::PostToWindowThread([this, p = *percent] { ShowRunProgress(QString(), p); });
    });
#if VELKORA_ARCHIVING
    Zip1.OnProgress = [this](uint64_t bytesRead) {
        const int percent = archiveBytes_ == 0
                                ? 100
                                : static_cast<int>(std::min(bytesRead, archiveBytes_) * 100 / archiveBytes_);
        if (percent == archivePercent_)
            return;
        archivePercent_ = percent;
        ui::PostToWindowThread([this, percent] { ShowRunProgress(cbZip->text(), percent); });
    };
#endif
    runCaptionClock_.setInterval(1000);
    runCaptionClock_.setTimerType(Qt::PreciseTimer);
    connect(&runCaptionClock_, &QTimer::timeout, this, [this] {
        runCaptionShown_ = true;
        ShowRunCaption();
    });
}

void TForm1::BeginRunCaption(const QString& activity) {
    runActivity_ = activity;
    runPercent_.reset();
    runCaptionShown_ = false;
    runStarted_.start();
    runCaptionClock_.start();
}

void TForm1::ShowRunProgress(const QString& activity, int percent) {
    if (!runStarted_.isValid())
        return;
    if (!activity.isEmpty())
        runActivity_ = activity;
    runPercent_ = percent;
    ShowRunCaption();
}

void TForm1::EndRunCaption() {
    runCaptionClock_.stop();
    runStarted_.invalidate();
    runCaptionShown_ = false;
    setWindowTitle(QString::fromUtf8(edition::kFormCaption));
}

void TForm1::ShowRunCaption() {
    if (!runCaptionShown_)
        return;
    QString detail;
    if (runPercent_) {
        detail = QString::number(*runPercent_) + u'%';
    } else {
        const qint64 seconds = runStarted_.elapsed() / 1000;
        detail = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    setWindowTitle(QString::fromUtf8(edition::kFormCaption) + QStringLiteral("  -  ") + runActivity_ + u' ' +
                   detail);
}

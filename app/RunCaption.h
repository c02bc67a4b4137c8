#pragma once

// The caption tells what the window waits for, and only while it waits: a
// statement of a run, in the run's word (its button's text, for as long as a
// RunCaption::Run lives), the archive step ("Zip") or a sign-in ("Conectare").
// From the call's second second on it is the edition's caption, "  -  ", that
// word and how far the call has got: a percentage when one is known, else the
// minutes and seconds since the call began. Once it has told of a run, with no
// message or question since, it tells a call's percentage from the call's start.
// Beside the run's questions and messages, and between runs, the caption is the
// edition's own.

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <optional>

class QWidget;

class RunCaption {
public:
    explicit RunCaption(QWidget& window);
    RunCaption(const RunCaption&) = delete;
    RunCaption& operator=(const RunCaption&) = delete;

    // The run's word, for the statements of the run; empty between runs.
    const QString& RunActivity() const { return runActivity_; }

    // A call the caption tells of as `activity`: from Begin to End, with the
    // percentages that Progress reports in between.
    void Begin(const QString& activity);
    // A percentage of the work of the call under way; nothing between calls.
    void Progress(int percent);
    void End();

    // The caption tells what the run is doing for as long as it lasts.
    class Run {
    public:
        Run(RunCaption& caption, const QString& activity);
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

    private:
        RunCaption& caption_;
    };

private:
    void show();

    QWidget& window_;
    QString runActivity_;
    // Whether the caption has told of a call of the run, and how many messages
    // had been shown when it last did.
    bool runToldOf_ = false;
    long long messagesWhenToldOf_ = 0;
    QTimer clock_;
    QElapsedTimer started_;
    QString activity_;
    std::optional<int> percent_;
    bool shown_ = false;
    bool percentAtOnce_ = false;
};

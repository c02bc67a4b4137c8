#include "ui/BlockingCall.h"

#include "ui/InputHold.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Threading. The window thread hands each blocking call (a FreeTDS call of the
// window's connection, the archive component's compress) to a thread started
// for that call alone, and waits for it in a loop of its own that processes
// every event but the user's input: paints, the window manager's pings, timers
// such as the caption's clock. The call's thread touches nothing of Qt: FreeTDS's
// message handler and the archive's progress callback run there, and hand what
// the window is to show (a percentage) to PostToWindowThread, a queue under a
// mutex that wakes the waiting loop through a pipe; the window thread runs what
// it finds there between its events, and the call's thread is joined before the
// wait returns. So FreeTDS and the archive component are used by one thread at a
// time, and whatever the call wrote is the window thread's again once it ends.
// No handler of the window can run in between: each starts from the user's input
// or from another handler. Qt leaves keyboard and mouse input, and the title
// bar's close request, in its queue while the loop runs, and takes them at the
// next pacing point once the call has ended; input that was posted to a widget
// is held here and posted again then, unless an input hold covers its window
// (the operations and the mode switch hold the window's input for as long as
// they run), which then keeps or drops it as it comes; and the window holds a
// close request until its handler has ended. A call that the user may end by
// closing the window (a sign-in that waits for a silent server) is waited for
// as at a pacing point instead: the platform's input and close requests are
// delivered, and the input hold of the run decides on them, so that only the
// close request, and the Close button, act before the call's end.

namespace ui {
namespace {

// What the call's thread hands over to the window thread, and whether it is done.
class CallState {
public:
    CallState() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    ~CallState() {
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    int WakeDescriptor() const { return wake_[0]; }

    void Post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        Wake();
    }
    void Finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        Wake();
    }
    // The work posted so far, and whether the call had ended by then.
    std::vector<std::function<void()>> Take(bool& done) {
        char bytes[64];
        while (::read(wake_[0], bytes, sizeof bytes) > 0) {
        }
        std::lock_guard lock(mutex_);
        done = done_;
        return std::exchange(work_, {});
    }

private:
    void Wake() {
        const char byte = 0;
        // A full pipe already wakes the loop.
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
    }

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::function<void()>> work_;
    bool done_ = false;
};

thread_local CallState* callOfThisThread = nullptr;

// Keeps input that reaches the application while it lives, to post it again,
// in its order, when asked.
class HeldInput : public QObject {
public:
    HeldInput() { QCoreApplication::instance()->installEventFilter(this); }
    ~HeldInput() override { QCoreApplication::instance()->removeEventFilter(this); }
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;

    void PostAgain() {
        QCoreApplication::instance()->removeEventFilter(this);
        for (auto& [receiver, event] : held_)
            if (receiver)
                QCoreApplication::postEvent(receiver, event.release());
        held_.clear();
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        // A window under an input hold takes its input there, in the order it comes.
        if (!IsUserInput(event->type(), InputKeeper::BlockingCall) || InputHold::Covers(receiver))
            return false;
        held_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
        return true;
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

} // namespace

void RunBlockingCall(const std::function<void()>& call, InputDuringCall input) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        call();
        return;
    }

    const bool taken = input == InputDuringCall::TakenAsAtAPacingPoint;
    CallState state;
    QSocketNotifier wake(state.WakeDescriptor(), QSocketNotifier::Read);
    std::optional<HeldInput> held;
    if (!taken)
        held.emplace();
    std::exception_ptr error;
    {
        std::jthread thread([&] {
            callOfThisThread = &state;
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
            state.Finish();
        });
        for (bool done = false;;) {
            for (std::function<void()>& work : state.Take(done))
                work();
            if (done)
                break;
            QCoreApplication::processEvents(
                (taken ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents) |
                QEventLoop::WaitForMoreEvents);
        }
    }
    if (held)
        held->PostAgain();
    // The platform's queue took in input meanwhile without waking the thread for
    // it: it is to be taken at the next pass, as it would have been.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
    if (error)
        std::rethrow_exception(error);
}

void PostToWindowThread(std::function<void()> work) {
    if (callOfThisThread != nullptr)
        callOfThisThread->Post(std::move(work));
    else
        work();
}

} // namespace ui

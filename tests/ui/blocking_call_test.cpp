// A blocking call that the window thread waits for without freezing: what runs
// where, what is held back, and what comes out of it.

#include "ops/Connection.h"
#include "tests/support/PostedInput.h"
#include "ui/BlockingCall.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Waits until `flag` is set, for ten seconds at most; true when it was set.
bool WaitFor(const std::atomic<bool>& flag) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
        if (flag.load())
            return true;
        else
            std::this_thread::sleep_for(1ms);
    return false;
}

TEST(BlockingCall, RunsOnAThreadOfItsOwnWhileTheWindowThreadsTimersFire) {
    const std::thread::id window = std::this_thread::get_id();
    std::thread::id callThread;
    std::atomic<bool> timerFired = false;
    QTimer::singleShot(50ms, [&] { timerFired = true; });
    bool sawTimer = false;

    ui::RunBlockingCall([&] {
        callThread = std::this_thread::get_id();
        sawTimer = WaitFor(timerFired);
    });

    EXPECT_NE(callThread, window);
    EXPECT_TRUE(sawTimer);
}

TEST(BlockingCall, WorkPostedByTheCallRunsOnTheWindowThreadInOrderBeforeTheCallReturns) {
    const std::thread::id window = std::this_thread::get_id();
    std::vector<int> done;
    std::vector<std::thread::id> threads;
    std::atomic<bool> firstDone = false;

    ui::RunBlockingCall([&] {
        ui::PostToWindowThread([&] {
            done.push_back(1);
            threads.push_back(std::this_thread::get_id());
            firstDone = true;
        });
        // The window thread takes it while the call still runs.
        EXPECT_TRUE(WaitFor(firstDone));
        for (int i = 2; i <= 4; ++i)
            ui::PostToWindowThread([&, i] {
                done.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });

    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, window));
}

TEST(BlockingCall, WhatTheCallRaisesReachesTheCallerUnchanged) {
    try {
        ui::RunBlockingCall([] { throw ops::DatabaseError("Login failed for user 'x'.", 18456, 14, 1); });
        FAIL() << "nothing was raised";
    } catch (const ops::DatabaseError& e) {
        EXPECT_STREQ(e.what(), "Login failed for user 'x'.");
        EXPECT_EQ(e.Number(), 18456);
    }
}

TEST(BlockingCall, InputPostedDuringTheCallIsTakenAfterItInItsOrder) {
    QLineEdit edit;
    edit.show();
    QString textDuringCall = "not read";
    std::atomic<bool> read = false;
    QTimer::singleShot(0ms, &edit, [&] {
        PostKey(&edit, Qt::Key_A, "a");
        PostKey(&edit, Qt::Key_B, "b");
        QTimer::singleShot(50ms, &edit, [&] {
            textDuringCall = edit.text();
            read = true;
        });
    });

    ui::RunBlockingCall([&] { WaitFor(read); });
    EXPECT_EQ(textDuringCall, "");
    QCoreApplication::processEvents();

    EXPECT_EQ(edit.text(), "ab");
}

TEST(BlockingCall, OffTheWindowThreadTheCallRunsInPlace) {
    std::thread::id caller;
    std::thread::id ran;
    std::thread([&] {
        caller = std::this_thread::get_id();
        ui::RunBlockingCall([&] { ran = std::this_thread::get_id(); });
    }).join();
    EXPECT_EQ(ran, caller);
}

} // namespace

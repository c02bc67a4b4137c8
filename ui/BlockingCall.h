#pragma once

// A call that blocks for long (a statement on the server, packing an archive)
// without freezing the windows: they repaint and answer the window manager
// while it runs, and the user's input waits until it has ended.

#include <functional>

namespace ui {

// What the window thread takes of the user's input while a call runs.
enum class InputDuringCall {
    // None: it waits in the platform's queue for the call's end, and so does a
    // close request from the title bar.
    Waits,
    // All of it, as at a pacing point: the windows' input holds decide on it,
    // and a close request reaches the window. For a call that the user may end
    // by closing the window, whose every input the run's hold covers.
    TakenAsAtAPacingPoint,
};

// Runs `call` to its end and raises again whatever it raised. Called on the
// window thread, the call runs on a thread of its own, which must touch nothing
// of Qt, while the window thread keeps processing every event but the user's
// input, which `input` decides on. Anywhere else the call runs in place.
void RunBlockingCall(const std::function<void()>& call, InputDuringCall input = InputDuringCall::Waits);

// From the thread of a call that RunBlockingCall runs: `work` runs on the
// window thread, between its events, before RunBlockingCall returns. From any
// other thread it runs at once.
void PostToWindowThread(std::function<void()> work);

} // namespace ui

#pragma once

// A call that blocks for long (a statement on the server, packing an archive)
// without freezing the windows: they repaint and answer the window manager
// while it runs, and the user's input waits until it has ended.

#include <functional>

namespace ui {

// Runs `call` to its end and raises again whatever it raised. Called on the
// window thread, the call runs on a thread of its own, which must touch nothing
// of Qt, while the window thread keeps processing every event but the user's
// input. Anywhere else the call runs in place.
void RunBlockingCall(const std::function<void()>& call);

// From the thread of a call that RunBlockingCall runs: `work` runs on the
// window thread, between its events, before RunBlockingCall returns. From any
// other thread it runs at once.
void PostToWindowThread(std::function<void()> work);

} // namespace ui

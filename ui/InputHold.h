#pragma once

// The user's input to a window while something runs on it that reads the
// window's boxes afresh at each step: nothing typed, pasted, dropped or clicked
// then may change what the run acts on, and nothing typed is lost either.

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <memory>
#include <vector>

namespace ui {

// The two places that keep the user's input from a window while something runs
// on it: an input hold, and the wait of a blocking call (ui/BlockingCall).
enum class InputKeeper { Hold, BlockingCall };

// Whether an event is the user's input, as `keeper` takes it. Both take mouse
// buttons and moves, the wheel, keys and shortcuts. A hold also decides on
// input-method text, context menus and drag and drop: only a hold copies a
// drop's text, since the drag's own data ends with the drag. The wait also
// keeps touch, tablet input and a key's shortcut override: a hold leaves them
// to the widget, which hands what it does not take back as mouse or key input.
bool IsUserInput(QEvent::Type type, InputKeeper keeper);

// While it lives, input to the widgets of `window`:
// - to a `held` widget or a child of one (keys, input-method text, pastes,
//   drops, mouse presses): kept, in its order, and delivered once it ends;
// - to a `through` widget: delivered as ever;
// - to any other: dropped.
// Other windows, such as the dialogs of the run, take their input as ever, and
// a close request reaches the window as ever. When it ends, it first takes in
// the input that the desktop has queued by then, so that none of it reaches the
// window behind it.
class InputHold final : public QObject {
public:
    InputHold(QWidget* window, std::initializer_list<QWidget*> held, std::initializer_list<QWidget*> through);
    ~InputHold() override;
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

    // What was kept for `widget` and its children, and what will be, is dropped
    // when the hold ends: the widget no longer is what the input was meant for.
    void DropHeld(QWidget* widget);

    // Whether a hold that lives now decides on input to `receiver`: a widget
    // of its window.
    static bool Covers(const QObject* receiver);

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    static bool inside(const QWidget* widget, const std::vector<QPointer<QWidget>>& targets);

    QPointer<QWidget> window_;
    std::vector<QPointer<QWidget>> held_;
    std::vector<QPointer<QWidget>> through_;
    std::vector<QPointer<QWidget>> dropped_;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> kept_;
};

} // namespace ui

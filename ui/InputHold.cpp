#include "ui/InputHold.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <algorithm>

namespace ui {
namespace {

// The holds that live now, the innermost last; all on the window thread.
std::vector<const InputHold*> living;

// The text of a drop, kept with the drop: the drag's own data goes with the drag.
struct DroppedText {
    explicit DroppedText(const QString& text) { data->setText(text); }
    std::unique_ptr<QMimeData> data = std::make_unique<QMimeData>();
};

class KeptDrop final : private DroppedText, public QDropEvent {
public:
    explicit KeptDrop(const QDropEvent& drop)
        : DroppedText(drop.mimeData()->text()),
          QDropEvent(drop.position(), Qt::CopyAction, data.get(), drop.buttons(), drop.modifiers()) {}
};

// Qt takes a drop only where a drag has entered: the kept drop enters first.
// It is delivered before the drop, whose text it shows.
std::unique_ptr<QEvent> enteringFor(const QDropEvent& drop) {
    return std::make_unique<QDragEnterEvent>(drop.position().toPoint(), Qt::CopyAction, drop.mimeData(),
                                             drop.buttons(), drop.modifiers());
}

} // namespace

bool IsUserInput(QEvent::Type type, InputKeeper keeper) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
        return true;
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        return keeper == InputKeeper::Hold;
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return keeper == InputKeeper::BlockingCall;
    default:
        return false;
    }
}

InputHold::InputHold(QWidget* window, std::initializer_list<QWidget*> held,
                     std::initializer_list<QWidget*> through)
    : window_(window), held_(held.begin(), held.end()), through_(through.begin(), through.end()) {
    QCoreApplication::instance()->installEventFilter(this);
    living.push_back(this);
}

InputHold::~InputHold() {
    // Input the desktop has queued by now was given during the hold: it comes
    // through here first. A window not on the screen has none.
    if (window_ && window_->isVisible())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::instance()->removeEventFilter(this);
    std::erase(living, this);
    for (auto& [receiver, event] : kept_) {
        const auto* widget = qobject_cast<QWidget*>(receiver.data());
        if (widget != nullptr && !inside(widget, dropped_))
            QCoreApplication::postEvent(receiver, event.release());
    }
}

bool InputHold::Covers(const QObject* receiver) {
    if (!receiver->isWidgetType())
        return false;
    const QWidget* window = static_cast<const QWidget*>(receiver)->window();
    for (const InputHold* hold : living)
        if (hold->window_ == window)
            return true;
    return false;
}

void InputHold::DropHeld(QWidget* widget) {
    dropped_.emplace_back(widget);
}

bool InputHold::inside(const QWidget* widget, const std::vector<QPointer<QWidget>>& targets) {
    for (const QPointer<QWidget>& target : targets)
        if (target && (target == widget || target->isAncestorOf(widget)))
            return true;
    return false;
}

bool InputHold::eventFilter(QObject* receiver, QEvent* event) {
    if (!IsUserInput(event->type(), InputKeeper::Hold) || !receiver->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(receiver);
    if (!window_ || widget->window() != window_ || inside(widget, through_))
        return false;
    const bool held = inside(widget, held_);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // A drop where it is kept is taken as a copy: the source keeps its own.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (held && drag->mimeData()->hasText() && (drag->possibleActions() & Qt::CopyAction)) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (held && drop->mimeData()->hasText()) {
            auto kept = std::make_unique<KeptDrop>(*drop);
            kept_.emplace_back(receiver, enteringFor(*kept));
            kept_.emplace_back(receiver, std::move(kept));
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    case QEvent::MouseMove:
        // Only a move with a button down selects text; hovering is not kept.
        if (held && static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton)
            kept_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
        break;
    default:
        if (held)
            kept_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
        break;
    }
    event->accept();
    return true;
}

} // namespace ui

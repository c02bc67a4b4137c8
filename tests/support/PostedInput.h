#pragma once

// Input queued as the window system delivers it: posted, so that it waits for
// the event loop (a pacing point, or the end of a blocking call).

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

// A click of the left mouse button in the middle of the widget.
inline void PostClick(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(at);
    QCoreApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// A click of the left mouse button in the middle of the widget, delivered at once.
inline void SendClick(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
}

// A key pressed and released on the widget.
inline void PostKey(QWidget* target, Qt::Key key, const QString& text = QString(),
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
}

// The Space key pressed and released on the widget.
inline void PostSpace(QWidget* target) {
    PostKey(target, Qt::Key_Space, " ");
}

// Letters, digits and blanks typed on the widget, one key each.
inline void PostTyping(QWidget* target, const QString& text) {
    for (const QChar c : text) {
        const Qt::Key key = c.isLetterOrNumber() ? Qt::Key(c.toUpper().unicode()) : Qt::Key_Space;
        PostKey(target, key, QString(c), c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier);
    }
}

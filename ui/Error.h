#pragma once

#include <QString>
#include <stdexcept>

namespace ui {

// A failure carrying the text the user will see. Code that raises errors for the
// user throws this (or any std::exception, whose what() is read as local text).
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message);
    const QString& message() const noexcept { return text_; }

private:
    QString text_;
};

// The user-facing text of whatever exception is currently being handled; call
// only inside a catch block.
QString CurrentExceptionMessage();

} // namespace ui

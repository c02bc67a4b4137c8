#include "ui/Error.h"

#include <exception>

namespace ui {

Error::Error(const QString& message)
    : std::runtime_error(message.toLocal8Bit().toStdString()), text_(message) {}

QString CurrentExceptionMessage() {
    try {
        throw;
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace ui

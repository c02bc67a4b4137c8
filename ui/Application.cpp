#include "ui/Application.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>

namespace ui {
namespace {

QString executableFolderOverride;
int screenCursor = crDefault;
long long pacingCount = 0;
PacingHook pacingHook;

} // namespace

QString TitleFromFileName(const QString& fileName) {
    QString title = fileName.left(fileName.indexOf(u'.'));
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString ApplicationTitle() {
    return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

QString ExecutableFolder() {
    if (!executableFolderOverride.isEmpty())
        return executableFolderOverride;
    return QCoreApplication::applicationDirPath();
}

void SetExecutableFolderOverride(const QString& folder) {
    executableFolderOverride = folder;
}

int ScreenCursor() {
    return screenCursor;
}

void SetScreenCursor(int cursor) {
    if (cursor == screenCursor)
        return;
    if (screenCursor != crDefault)
        QApplication::restoreOverrideCursor();
    screenCursor = cursor;
    if (cursor == crHourGlass)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else if (cursor != crDefault)
        QApplication::setOverrideCursor(Qt::ArrowCursor);
}

void ProcessMessages() {
    ++pacingCount;
    if (pacingHook)
        pacingHook();
    QCoreApplication::processEvents();
}

long long ProcessMessagesCount() {
    return pacingCount;
}

PacingHook SetProcessMessagesHook(PacingHook hook) {
    PacingHook previous = std::move(pacingHook);
    pacingHook = std::move(hook);
    return previous;
}

} // namespace ui

#include "archive/BackupArchive.h"

#include "ops/ServerPaths.h"

#include <QFile>

namespace {

QDateTime nowOverride;
archive::RemoveFileFunction removeOverride;

} // namespace

QString archive::ArchiveName(const QString& backupPath, const QDateTime& when) {
    QString name = ops::FileNamePart(backupPath);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    const QDate d = when.date();
    const QTime t = when.time();
    // Built from numbers, so that no locale setting changes it.
    const QString stamp = QString::asprintf("_%04d%02d%02d_%02d%02d%02d", d.year(), d.month(), d.day(),
                                            t.hour(), t.minute(), t.second());
    return ops::FolderPart(backupPath) + name + stamp + QStringLiteral(".zip");
}

QDateTime archive::Now() {
    return nowOverride.isValid() ? nowOverride : QDateTime::currentDateTime();
}

void archive::SetNowOverride(const QDateTime& when) {
    nowOverride = when;
}

bool archive::RemoveFile(const QString& path, const FileIdentity& stored) {
    if (removeOverride)
        return removeOverride(path, stored);
    return RemoveIfUnchanged(QFile::encodeName(path).toStdString(), stored);
}

archive::RemoveFileFunction archive::SetRemoveFileOverride(RemoveFileFunction remove) {
    RemoveFileFunction previous = std::move(removeOverride);
    removeOverride = std::move(remove);
    return previous;
}

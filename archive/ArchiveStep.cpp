#include "archive/ArchiveStep.h"

#include "app/Unit1.h"
#include "ops/ServerPaths.h"
#include "ui/Application.h"
#include "ui/BlockingCall.h"
#include "ui/Dialogs.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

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

void TForm1::ArchiveStep() {
    const QString backupPath = edtCaleBak->text();
    const QString archiveName = archive::ArchiveName(backupPath, archive::Now());
    Zip1.SetArchiveFile(QFile::encodeName(archiveName).toStdString());
    Zip1.FileSpec = {QFile::encodeName(backupPath).toStdString()};
    // A path in Windows form is on the server's machine: nothing of it can be opened here.
    int stored = 0;
    if (!ops::IsServerMachinePath(backupPath)) {
        archiveBytes_ = static_cast<uint64_t>(std::max<qint64>(QFileInfo(backupPath).size(), 0));
        archivePercent_ = 0;
        RunCaptionedCall(
            cbZip->text(), [this, &stored] { stored = Zip1.Compress(); }, ui::InputDuringCall::Waits, 0);
    }
    ui::ProcessMessages();
    const QString failed = QStringLiteral("A intervenit o eroare. Verificati parametrii!");
    // The file deleted is the one stored: a backup written to the same path since is kept.
    if (stored >= 1 && !Zip1.Stored().empty())
        ui::ShowMessage(archive::RemoveFile(backupPath, Zip1.Stored().front().identity)
                            ? QStringLiteral("Backup-ul a fost realizat cu succes.")
                            : failed);
    else
        ui::ShowMessage(failed);
    ui::ProcessMessages();
}

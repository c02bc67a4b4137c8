// The archive step of a back-up that succeeded, in the archiving edition.

#include "app/Unit1.h"
#include "archive/BackupArchive.h"
#include "ops/ServerPaths.h"
#include "ui/Application.h"
#include "ui/BlockingCall.h"
#include "ui/Dialogs.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

void TForm1::ArchiveStep(const QString& backupPath) {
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

#include "app/Unit1.h"
#include "app/operations/OperationFrame.h"
#include "ops/ServerPaths.h"
#include "ops/ServerRelease.h"
#include "ops/SqlText.h"
#include "ui/Application.h"

void TForm1::sbBackUpClick(QObject*) {
    // The file the back-up writes, which the archive step then packs. Input is held
    // during the run, so the box cannot name another by then.
    QString backupFile;
    operations::OperationSteps steps;
    steps.activity = sbBackUp->text();
    steps.body = [this, &backupFile](operations::OperationRun& run) {
        run.NameCheck();
        backupFile = edtCaleBak->text();
        if (ops::FileExistsHere(backupFile)) {
            ui::ProcessMessages();
            run.Confirm(QStringLiteral("Fisierul de back-up exista\r\nDoriti sa-l suprascrieti?"));
            ui::ProcessMessages();
        }
        const QString name = ComboBox1->currentText();
        // Shrunk before it is backed up, and the backup's options as they have always been sent
        // (NOUNLOAD and NOFORMAT are tape options a disk ignores): administrators' logs know
        // these statements.
        const QString shrink = "DBCC SHRINKDATABASE (" + ops::SqlIdentifier(name) + ", 10)";
        const QString backup = "BACKUP DATABASE " + ops::SqlIdentifier(name) +
                               " TO DISK = " + ops::SqlUnicodeLiteral(backupFile) +
                               " WITH INIT, NOUNLOAD, NAME = " + ops::SqlUnicodeLiteral(name + " backup") +
                               ", NOSKIP, STATS = 10, NOFORMAT";
        // The server's own version decides, whatever the window's choice says. Asked inside
        // the guard, as the shrink is, since it opens the connection again.
        run.Guarded([&] {
            const ops::ServerRelease release = ops::QueryServerRelease(ADOQuery);
            ADOConnection.Execute(shrink.toStdString());
            // A copy outside the administrator's chain of differential backups, whose pages
            // the server checks as it reads them and whose checksums a restore checks again.
            ADOConnection.Execute(
                (release.HasBackupChecksums() ? backup + ", COPY_ONLY, CHECKSUM" : backup).toStdString(),
                ops::DatabaseConnection::kNoTimeout);
        });
    };
    const auto succeeded = [] {
        ui::ShowPacedMessage(QStringLiteral("Backup-ul a fost realizat cu succes."));
    };
#if VELKORA_ARCHIVING
    // The Zip box is read once, here, at the end of a run that succeeded.
    steps.afterSave = [this, succeeded, &backupFile] {
        if (cbZip->isChecked())
            ArchiveStep(backupFile);
        else
            succeeded();
    };
#else
    // The plain edition has no archive step: its Zip box changes nothing.
    steps.afterSave = succeeded;
#endif
    operations::RunOperation(*this, steps);
}

#include "app/Unit1.h"
#include "ops/OperationFrame.h"
#include "ops/ServerPaths.h"
#include "ops/ServerRelease.h"
#include "ops/SqlText.h"
#include "ui/Application.h"

void TForm1::sbBackUpClick(QObject*) {
    ops::OperationSteps steps;
    steps.activity = sbBackUp->text();
    steps.body = [this](ops::OperationRun& run) {
        run.NameCheck();
        if (ops::FileExistsHere(edtCaleBak->text())) {
            ui::ProcessMessages();
            run.Confirm(QStringLiteral("Fisierul de back-up exista\r\nDoriti sa-l suprascrieti?"));
            ui::ProcessMessages();
        }
        const QString name = ComboBox1->currentText();
        const QString shrink = "DBCC SHRINKDATABASE (" + ops::SqlIdentifier(name) + ", 10)";
        const QString backup = "BACKUP DATABASE " + ops::SqlIdentifier(name) +
                               " TO DISK = " + ops::SqlUnicodeLiteral(edtCaleBak->text()) +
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
    steps.afterSave = [this, succeeded] {
        if (cbZip->isChecked())
            ArchiveStep();
        else
            succeeded();
    };
#else
    // The plain edition has no archive step: its Zip box changes nothing.
    steps.afterSave = succeeded;
#endif
    ops::RunOperation(*this, steps);
}

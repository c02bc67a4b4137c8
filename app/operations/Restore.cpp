// Restore from a backup file: into a database that the server creates first when
// it lacks one, with every file of the backup moved into the data folder.

#include "app/Edition.h"
#include "app/Unit1.h"
#include "app/operations/OperationFrame.h"
#include "ops/RestoreMoves.h"
#include "ops/ServerPaths.h"
#include "ops/ServerRelease.h"
#include "ops/SqlText.h"
#include "ui/Application.h"
#include "ui/Controls.h"
#include "ui/Error.h"
#if VELKORA_ARCHIVING
#include "archive/UnpackedBackup.h"
#endif

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace {

std::filesystem::path localPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// A file of that name does not count; an empty text names nothing.
bool folderExists(const QString& path) {
    std::error_code error;
    return !path.isEmpty() && std::filesystem::is_directory(localPath(path), error);
}

// Creates the folder with every missing folder above it. Whether that worked is
// left for the server's own statements to tell; only an empty path, which names
// no folder at all, is an error here, with the system's text for it.
void createFolderWithParents(const QString& path) {
    if (path.isEmpty()) {
        // The system's own reason, as for any folder it cannot create.
        const int error = ::mkdir("", 0777) == 0 ? ENOENT : errno;
        throw ui::Error(QStringLiteral("Cannot create folder \"\". %1")
                            .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    std::error_code ignored;
    std::filesystem::create_directories(localPath(path), ignored);
}

} // namespace

void TForm1::sbRestoreClick(QObject*) {
    operations::OperationSteps steps;
    steps.activity = sbRestore->text();
    steps.body = [this](operations::OperationRun& run) {
        // The data folder (with its separator), the database name and the file's ending.
        auto databaseFile = [this](const QString& ending) {
            return ops::FolderWithSeparator(edtCaleBD->text()) + ComboBox1->currentText() + ending;
        };

        // A path in Windows form lies on the server's machine: not looked for here.
        const QString folder = edtCaleBD->text();
        if (!ops::IsServerMachinePath(folder) && !folderExists(folder)) {
            ui::ProcessMessages();
            run.Confirm(
                QStringLiteral("Folderul pentru fisierele bazei de date nu exista\r\n Doriti sa fie creat?"));
            createFolderWithParents(folder);
        }
        ui::ProcessMessages();

        const QString backupFile = edtCaleBak->text();
        if (!ops::IsServerMachinePath(backupFile) && !ops::FileExistsHere(backupFile)) {
            // The question mark stands: the text is the one users know.
            ui::ShowPacedMessage(QStringLiteral("Fisierul de back-up nu exista\r\nVa rugam sa-l alegeti?"));
            run.EndAsFailure();
        }

        // The SQL login first, then silently the Windows account. When both fail,
        // the lookup's own opening of the connection raises the error the user sees.
        ConnectToServer(edtUser->text(), edtParola->text(), edtServer->text(),
                        SignInFallback::WindowsAccount);

        // Which SQL Server this is decides a new database's smallest size and how its option is set.
        const ops::ServerRelease release = ops::QueryServerRelease(ADOQuery);

        // Any count but 0, the provider's -1 for "no count" included, means the database exists.
        // sysdatabases, not sys.databases: 2000 has only the first, and every later version keeps it.
        const int found =
            ADOConnection.ExecuteWithCount((QStringLiteral("SELECT * FROM sysdatabases WHERE name = ") +
                                            ops::SqlUnicodeLiteral(ComboBox1->currentText()))
                                               .toStdString());
        const bool replacing = found != 0;
#if VELKORA_ARCHIVING
        // A backup packed into an archive is unpacked beside it before the server
        // is asked anything more, and deleted when the run ends.
        std::unique_ptr<archive::UnpackedBackup> unpacked;
#endif
        // The file the server reads the backup from.
        auto backupOnServer = [&]() -> QString {
#if VELKORA_ARCHIVING
            if (unpacked)
                return unpacked->ServerPath();
#endif
            return edtCaleBak->text();
        };
        if (!replacing) {
#if VELKORA_ARCHIVING
            unpacked = UnpackBackupForRestore(run);
#endif
            int dataSize = Is2005Chosen() ? edition::kCreatedDataFileSize2005 : 1;
            if (release.CopiesModelIntoNewDatabases())
                dataSize = std::max(dataSize, ops::QueryModelDataFileMegabytes(ADOQuery));
            const QString name = ComboBox1->currentText();
            run.Guarded(
                {QStringLiteral(
                     "CREATE DATABASE %1 ON (NAME = %2, FILENAME = %3, SIZE = %4, FILEGROWTH = 10%)"
                     " LOG ON (NAME = %5, FILENAME = %6, SIZE = 1, FILEGROWTH = 10%)")
                     .arg(ops::SqlIdentifier(name), ops::SqlIdentifier(name + QStringLiteral("_DATA")),
                          ops::SqlUnicodeLiteral(databaseFile(QStringLiteral("_DATA.MDF"))),
                          QString::number(dataSize), ops::SqlUnicodeLiteral(name + QStringLiteral("_LOG")),
                          ops::SqlUnicodeLiteral(databaseFile(QStringLiteral("_LOG.LDF"))))});
        } else {
            run.PacedConfirm(QStringLiteral("Baza de date exista\r\nDoriti sa fie restaurata?"));
#if VELKORA_ARCHIVING
            unpacked = UnpackBackupForRestore(run);
#endif
        }

        // Every file of the backup goes into the data folder (see RestoreMoves).
        std::vector<ops::BackupFileRow> fileRows;
        ADOQuery.Close();
        ADOQuery.SetSQL(
            (QStringLiteral("RESTORE FILELISTONLY FROM DISK = ") + ops::SqlUnicodeLiteral(backupOnServer()))
                .toStdString());
        ADOQuery.Open();
        // 2000's list has no FileId column.
        const bool withFileIds = ADOQuery.HasField("FileId");
        while (!ADOQuery.Eof()) {
            ops::BackupFileRow row;
            row.logicalName = QString::fromStdString(ADOQuery.FieldAsString("LogicalName"));
            row.type = QString::fromStdString(ADOQuery.FieldAsString("Type"));
            bool ok = false;
            const qint64 id =
                withFileIds ? QString::fromStdString(ADOQuery.FieldAsString("FileId")).toLongLong(&ok) : 0;
            if (ok)
                row.fileId = id;
            fileRows.push_back(std::move(row));
            ADOQuery.Next();
        }
        ADOQuery.Close();
        const QString moves = ops::RestoreMoveClauses(ops::RestoreMoves(
            fileRows, ops::FolderWithSeparator(edtCaleBD->text()), ComboBox1->currentText()));

        // A restore stopped part-way leaves the database it replaces unusable, so the server reads
        // the whole backup through first. A new name has nothing to lose and goes without.
        if (replacing)
            run.Guarded({operations::WithoutTimeout(QStringLiteral("RESTORE VERIFYONLY FROM DISK = ") +
                                                    ops::SqlUnicodeLiteral(backupOnServer()))});
        // STATS: the server reports every tenth of the restore, which the caption shows. REPLACE
        // for a new name too: the database created above has another name than the backup's, and
        // without it the server refuses to restore over a database that the backup did not come from.
        run.Guarded({operations::WithoutTimeout(
            QStringLiteral("RESTORE DATABASE %1 FROM DISK = %2 WITH RECOVERY, REPLACE, %3, STATS = 10")
                .arg(ops::SqlIdentifier(ComboBox1->currentText()), ops::SqlUnicodeLiteral(backupOnServer()),
                     moves))});

        // The database is restored: the option's error no longer makes the run a failure.
        run.WorkDone();
        ADOConnection.Execute(
            ops::TruncateLogOnCheckpointStatement(ComboBox1->currentText(), release).toStdString());
    };
    steps.beforeSave = [this] {
        const QString name = ComboBox1->currentText();
        for (int i = 0; i < ComboBox1->count(); ++i)
            if (ComboBox1->itemText(i) == name)
                return;
        // The items show the list only from the next switch into restore mode on: a
        // name that an earlier restore of this session remembered is not added twice.
        if (ui::TextToLines(KnownDatabases).contains(name))
            return;
        KnownDatabases = KnownDatabases.isEmpty() ? name : KnownDatabases + QStringLiteral("\r\n") + name;
    };
    steps.afterSave = [] { ui::ShowPacedMessage(QStringLiteral("Baza de date a fost restaurata.")); };
    operations::RunOperation(*this, steps);
}

// A restore from an archive of this machine: the backup unpacked beside it for the
// server, while the caption shows "Unzip NN%".

#include "app/Unit1.h"
#include "app/operations/OperationFrame.h"
#include "archive/UnpackedBackup.h"
#include "ops/ServerPaths.h"
#include "ui/BlockingCall.h"
#include "ui/Dialogs.h"

#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <optional>

std::unique_ptr<archive::UnpackedBackup> TForm1::UnpackBackupForRestore(operations::OperationRun& run) {
    const QString backupFile = edtCaleBak->text();
    // A path in Windows form is the server's machine's: what it holds, the server says.
    if (ops::IsServerMachinePath(backupFile))
        return nullptr;
    const std::string local = QFile::encodeName(backupFile).toStdString();
    // A real backup may be named x.zip: only what the file begins with counts.
    if (!archive::BeginsWithZipRecord(local))
        return nullptr;

    unzipGivenUp_ = false;
    std::unique_ptr<archive::UnpackedBackup> unpacked;
    std::optional<QString> error;
    {
        closeEndsTheWait_ = true;
        const auto waited = qScopeGuard([this] { closeEndsTheWait_ = false; });
        int percent = -1; // the extraction thread's
        archive::ExtractOptions options;
        options.abandon = &unzipGivenUp_;
        options.progress = [this, &percent](uint64_t written, uint64_t size) {
            const int now = size == 0 ? 100 : static_cast<int>(std::min(written, size) * 100 / size);
            if (now == percent)
                return;
            percent = now;
            ui::PostToWindowThread([this, now] { runCaption_.Progress(now); });
        };
        archive::ExtractedFile file;
        try {
            RunCaptionedCall(
                QStringLiteral("Unzip"), [&] { file = archive::ExtractSoleEntry(local, options); },
                ui::InputDuringCall::TakenAsAtAPacingPoint, 0);
            unpacked = std::make_unique<archive::UnpackedBackup>(file, QFile::decodeName(file.path.c_str()));
        } catch (const archive::ExtractAbandoned&) {
        } catch (const archive::ExtractError& e) {
            error = QString::fromUtf8(e.what());
        }
    }
    // A close request that came as the last chunk was written ends the run all the same.
    if (unzipGivenUp_)
        run.EndAsFailure();
    if (error) {
        ui::ShowPacedMessage(*error);
        run.EndAsFailure();
    }
    return unpacked;
}

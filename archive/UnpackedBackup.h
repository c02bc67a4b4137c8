#pragma once

// The backup file a restore unpacked from an archive (TForm1::UnpackBackupForRestore):
// what the server is told to read, and the file itself, deleted when this goes
// (at the end of the run, whatever its outcome) while its path still leads to
// the very file written.

#include "archive/ZipExtract.h"

#include <QString>

namespace archive {

class UnpackedBackup {
public:
    UnpackedBackup(ExtractedFile file, QString serverPath)
        : file_(std::move(file)), serverPath_(std::move(serverPath)) {}
    ~UnpackedBackup() { RemoveIfUnchanged(file_.path, file_.identity); }
    UnpackedBackup(const UnpackedBackup&) = delete;
    UnpackedBackup& operator=(const UnpackedBackup&) = delete;

    // The path text the statements name.
    const QString& ServerPath() const { return serverPath_; }

private:
    ExtractedFile file_;
    QString serverPath_;
};

} // namespace archive

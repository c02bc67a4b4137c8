#pragma once

// What the archive step of a successful back-up (TForm1::ArchiveStep) stands on: the
// archive's name, and the clock and the file delete, which tests replace.

#include "archive/StoredFile.h"

#include <QDateTime>
#include <QString>
#include <functional>

namespace archive {

// The archive beside the backup file: its folder part, its file name without
// the last extension, "_yyyymmdd_hhnnss" of `when`, ".zip".
QString ArchiveName(const QString& backupPath, const QDateTime& when);

// The local date and time, or the one a test has set; an invalid one goes
// back to the real clock.
QDateTime Now();
void SetNowOverride(const QDateTime& when);

// Deletes the file at once (not to any bin) when the path still leads to the
// file stored, as it was read, and says whether it went. Tests put their own
// in place; an empty function goes back to the real delete.
using RemoveFileFunction = std::function<bool(const QString& path, const FileIdentity& stored)>;
bool RemoveFile(const QString& path, const FileIdentity& stored);
RemoveFileFunction SetRemoveFileOverride(RemoveFileFunction remove);

} // namespace archive

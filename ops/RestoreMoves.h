#pragma once

// Where a restore puts each file of a backup: every file into the data folder, under a name made
// from the database's, so that a copy restored beside its source never takes the source's files.

#include <QString>
#include <optional>
#include <vector>

namespace ops {

// One row of RESTORE FILELISTONLY, in the order the server listed it.
struct BackupFileRow {
    QString logicalName;
    QString type;                 // "D" data, "L" log, "S" container, "F" full-text catalogue
    std::optional<qint64> fileId; // absent where the list has no FileId column (2000)
};

struct FileMove {
    QString logicalName;
    QString target;
};

// folder ends in its separator. A list of exactly one data and one log row keeps its two MOVEs as
// they always were. Any other list: the primary data file (FileId 1, else the first "D" row) to
// <name>_DATA.MDF and the first log (the lowest FileId, else the first "L" row) to <name>_LOG.LDF,
// these two first, with an empty logical name for a kind the list lacks; then, in the list's order,
// every other data file to <name>_DATA<k>.NDF and log to <name>_LOG<k>.LDF (k from 2), every
// container to <name>_FS<k> and full-text catalogue to <name>_FT<k> (k from 1).
std::vector<FileMove> RestoreMoves(const std::vector<BackupFileRow>& rows, const QString& folder,
                                   const QString& name);

// The MOVE clauses of the restore statement, separated by ", ".
QString RestoreMoveClauses(const std::vector<FileMove>& moves);

} // namespace ops

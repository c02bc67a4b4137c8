#include "ops/RestoreMoves.h"

#include "ops/SqlText.h"

#include <QStringList>

namespace ops {

namespace {

// The row of that type that comes first by FileId (the lowest, or want exactly when given), or
// by the list's order where the list has no FileIds.
std::optional<size_t> firstOfType(const std::vector<BackupFileRow>& rows, const QString& type,
                                  std::optional<qint64> want) {
    std::optional<size_t> found;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].type != type)
            continue;
        if (!found)
            found = i;
        const std::optional<qint64> id = rows[i].fileId;
        if (id && want && *id == *want)
            return i;
        if (!want && id && rows[*found].fileId && *id < *rows[*found].fileId)
            found = i;
    }
    return found;
}

} // namespace

std::vector<FileMove> RestoreMoves(const std::vector<BackupFileRow>& rows, const QString& folder,
                                   const QString& name) {
    const QString base = folder + name;
    const auto logicalOf = [&](std::optional<size_t> row) {
        return row ? rows[*row].logicalName : QString();
    };

    // One data and one log row: the last of each type decides, as it always has.
    if (rows.size() == 2 && rows[0].type != rows[1].type && (rows[0].type == u"D" || rows[0].type == u"L") &&
        (rows[1].type == u"D" || rows[1].type == u"L")) {
        const size_t data = rows[0].type == u"D" ? 0 : 1;
        return {{rows[data].logicalName, base + QStringLiteral("_DATA.MDF")},
                {rows[1 - data].logicalName, base + QStringLiteral("_LOG.LDF")}};
    }

    const std::optional<size_t> primary = firstOfType(rows, QStringLiteral("D"), qint64{1});
    const std::optional<size_t> firstLog = firstOfType(rows, QStringLiteral("L"), std::nullopt);
    std::vector<FileMove> moves = {{logicalOf(primary), base + QStringLiteral("_DATA.MDF")},
                                   {logicalOf(firstLog), base + QStringLiteral("_LOG.LDF")}};
    int data = 1, log = 1, containers = 0, catalogues = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == primary || i == firstLog)
            continue;
        const BackupFileRow& row = rows[i];
        QString target;
        if (row.type == u"D")
            target = base + QStringLiteral("_DATA%1.NDF").arg(++data);
        else if (row.type == u"L")
            target = base + QStringLiteral("_LOG%1.LDF").arg(++log);
        else if (row.type == u"S")
            target = base + QStringLiteral("_FS%1").arg(++containers);
        else if (row.type == u"F")
            target = base + QStringLiteral("_FT%1").arg(++catalogues);
        else
            continue; // a kind of file the server does not move
        moves.push_back({row.logicalName, target});
    }
    return moves;
}

QString RestoreMoveClauses(const std::vector<FileMove>& moves) {
    QStringList clauses;
    for (const FileMove& m : moves)
        clauses << QStringLiteral("MOVE %1 TO %2")
                       .arg(SqlUnicodeLiteral(m.logicalName), SqlUnicodeLiteral(m.target));
    return clauses.join(QStringLiteral(", "));
}

} // namespace ops

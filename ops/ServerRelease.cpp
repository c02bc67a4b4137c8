#include "ops/ServerRelease.h"

#include "ops/Connection.h"
#include "ops/SqlText.h"
#include "ui/Error.h"

#include <QRegularExpression>
#include <algorithm>
#include <limits>

namespace ops {

namespace {

// The one value of the first row of sql's first result set; empty when there is none or it is NULL.
QString firstValue(DatabaseQuery& query, const QString& sql, const std::string& column) {
    query.Close();
    query.SetSQL(sql.toStdString());
    query.Open();
    const QString value = QString::fromStdString(query.FieldAsString(column));
    query.Close();
    return value;
}

[[noreturn]] void unreadable(const QString& what, const QString& answer) {
    throw ui::Error(what + QStringLiteral(" (\"") + answer + QStringLiteral("\") nu poate fi citita"));
}

} // namespace

std::optional<ServerRelease> ServerReleaseFromProductVersion(const QString& productVersion) {
    static const QRegularExpression shape(QStringLiteral("^([0-9]{1,4})(\\.[0-9]{1,9}){1,3}$"));
    const QRegularExpressionMatch match = shape.match(productVersion);
    if (!match.hasMatch())
        return std::nullopt;
    const int major = match.captured(1).toInt();
    if (major < 8)
        return std::nullopt;
    return ServerRelease{std::min(major, kNewestKnownMajor)};
}

std::optional<int> MegabytesFromPages(const QString& pages) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    if (!digits.match(pages).hasMatch())
        return std::nullopt;
    const qint64 count = pages.toLongLong();
    constexpr qint64 kPagesPerMegabyte = 128; // pages of 8 KB
    const qint64 megabytes = (count + kPagesPerMegabyte - 1) / kPagesPerMegabyte;
    if (megabytes > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(megabytes);
}

ServerRelease QueryServerRelease(DatabaseQuery& query) {
    // The column has no name of its own.
    const QString answer =
        firstValue(query, QStringLiteral("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))"),
                   std::string());
    const std::optional<ServerRelease> release = ServerReleaseFromProductVersion(answer);
    if (!release)
        unreadable(QStringLiteral("Versiunea serverului"), answer);
    return *release;
}

int QueryModelDataFileMegabytes(DatabaseQuery& query) {
    const QString answer = firstValue(
        query,
        QStringLiteral("SELECT size FROM master.sys.master_files WHERE database_id = 3 AND file_id = 1"),
        "size");
    const std::optional<int> megabytes = MegabytesFromPages(answer);
    if (!megabytes)
        unreadable(QStringLiteral("Marimea bazei de date model"), answer);
    return *megabytes;
}

QString TruncateLogOnCheckpointStatement(const QString& databaseName, const ServerRelease& release) {
    if (release.HasDbOption())
        return QStringLiteral("EXEC sp_dboption ") + SqlUnicodeLiteral(databaseName) +
               QStringLiteral(", 'trunc. log on chkpt.', 'TRUE'");
    return QStringLiteral("ALTER DATABASE ") + SqlIdentifier(databaseName) +
           QStringLiteral(" SET RECOVERY SIMPLE");
}

} // namespace ops

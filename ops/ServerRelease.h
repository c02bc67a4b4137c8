#pragma once

// Which SQL Server the restore talks to, learnt from the server's product version
// once it has signed in, and what the restore does differently for it: from 2008
// on a new database's primary file must hold a copy of the server's model
// database, and from 2012 on the recovery model replaces sp_dboption, which is
// gone there.

#include <QString>
#include <optional>

namespace ops {

class DatabaseQuery;

struct ServerRelease {
    // The product's major version: 8 is SQL Server 2000, 9 2005, 10 2008 (and
    // 2008 R2), 11 2012 ... 16 2022.
    int major = 0;

    bool CopiesModelIntoNewDatabases() const { return major >= 10; }
    bool HasDbOption() const { return major < 11; }
    // From 2005 on a backup can check the pages' checksums as it reads them and
    // stay out of the administrator's own chain of differential backups.
    bool HasBackupChecksums() const { return major >= 9; }
};

// The newest release known here: any later one counts as it.
inline constexpr int kNewestKnownMajor = 16;

// The release a ProductVersion text ("8.00.2039", "16.0.1000.6") names; none for
// a text of another shape or a version before 2000.
std::optional<ServerRelease> ServerReleaseFromProductVersion(const QString& productVersion);

// The model data file's size in pages of 8 KB, rounded up to whole megabytes; none
// for a text that is no count of pages.
std::optional<int> MegabytesFromPages(const QString& pages);

// Asks the signed-in server its version. The server's error, or an answer that
// cannot be read, is raised for the general error display.
ServerRelease QueryServerRelease(DatabaseQuery& query);

// Asks the server the size of its model database's data file, in whole megabytes
// (from 2005 on). Errors as for the version.
int QueryModelDataFileMegabytes(DatabaseQuery& query);

// The statement that gives a restored database the option 'trunc. log on chkpt.':
// sp_dboption before 2012, ALTER DATABASE ... SET RECOVERY SIMPLE from 2012 on.
QString TruncateLogOnCheckpointStatement(const QString& databaseName, const ServerRelease& release);

} // namespace ops

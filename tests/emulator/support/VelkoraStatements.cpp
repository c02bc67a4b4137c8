#include "tests/emulator/support/VelkoraStatements.h"

#include "emulator/Product.h"

namespace sqlemu::testing {

std::vector<VelkoraStatement> velkoraStatements(const std::filesystem::path& dir, ServerVersion version) {
    auto at = [&](const std::string& file) { return (dir / file).string(); };
    const bool v2000 = version == ServerVersion::V2000;
    // From 2012 on (2008 for a real server) the new database's data file holds at least model's,
    // and the recovery model takes sp_dboption's place.
    const bool later = atLeast(version, ServerVersion::V2012);
    const uint64_t modelBytes = product(version).modelDataBytes;
    const uint64_t dataMb = later ? (modelBytes + (1u << 20) - 1) >> 20 : 1;
    // 2000 reports each file it allocates and deletes; 2005 says nothing of them.
    auto only2000 = [&](const std::string& text) { return v2000 ? text : std::string(); };
    const std::string backup = at("Interop.bak");
    const std::string copyData = at("InteropCopy_DATA.MDF"), copyLog = at("InteropCopy_LOG.LDF");
    // From 2005 on a copy outside the administrator's chain, with checksums.
    const std::string options =
        std::string("WITH INIT, NOUNLOAD, NAME = N'Interop backup', NOSKIP, STATS = 10, "
                    "NOFORMAT") +
        (v2000 ? "" : ", COPY_ONLY, CHECKSUM");
    std::vector<VelkoraStatement> round = {
        {"SELECT * FROM sysdatabases", "master", "", {}},
        {"SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))",
         product(version).productVersion,
         "",
         {}},
    };
    if (later)
        round.push_back({"SELECT size FROM master.sys.master_files WHERE database_id = 3 AND file_id = 1",
                         std::to_string(modelBytes / 8192),
                         "SELECT size FROM master.sys.master_files WHERE database_id = %s AND file_id = 1",
                         {"3"}});
    const std::vector<VelkoraStatement> rest = {
        {"CREATE DATABASE [Interop] ON (NAME = [Interop_DATA], FILENAME = N'" + at("Interop_DATA.MDF") +
             "', SIZE = " + std::to_string(dataMb) +
             ", FILEGROWTH = 10%) LOG ON (NAME = N'Interop_LOG', FILENAME = N'" + at("Interop_LOG.LDF") +
             "', SIZE = 1, FILEGROWTH = 10%)",
         only2000("The CREATE DATABASE process is allocating 1.00 MB on disk 'Interop_LOG'."),
         "",
         {}},
        {"SELECT * FROM sysdatabases WHERE name = N'Interop'",
         "Interop_DATA.MDF",
         "SELECT * FROM sysdatabases WHERE name = %s",
         {"Interop"}},
        later ? VelkoraStatement{"ALTER DATABASE [Interop] SET RECOVERY SIMPLE", "", "", {}}
              : VelkoraStatement{"sp_dboption N'Interop', 'trunc. log on chkpt.', 'TRUE'",
                                 "(return status = 0)",
                                 "sp_dboption %s, %s, %s",
                                 {"Interop", "trunc. log on chkpt.", "TRUE"}},
        {"DBCC SHRINKDATABASE ([Interop], 10)",
         "DBCC execution completed. If DBCC printed error messages, contact your system administrator.",
         "DBCC SHRINKDATABASE (%s, 10)",
         {"Interop"}},
        {"BACKUP DATABASE [Interop] TO DISK = N'" + backup + "' " + options,
         "BACKUP DATABASE successfully processed ",
         "BACKUP DATABASE %s TO DISK = %s " + options,
         {"Interop", backup}},
        {"RESTORE FILELISTONLY FROM DISK = N'" + backup + "'",
         "Interop_LOG",
         "RESTORE FILELISTONLY FROM DISK = %s",
         {backup}},
        {"RESTORE VERIFYONLY FROM DISK = N'" + backup + "'",
         v2000 ? "The backup set is valid." : "The backup set on file 1 is valid.",
         "RESTORE VERIFYONLY FROM DISK = %s",
         {backup}},
        {"RESTORE DATABASE [InteropCopy] FROM DISK = N'" + backup +
             "' WITH RECOVERY, REPLACE, MOVE N'Interop_DATA' TO N'" + copyData +
             "', MOVE N'Interop_LOG' TO N'" + copyLog + "', STATS = 10",
         "RESTORE DATABASE successfully processed ",
         "RESTORE DATABASE %s FROM DISK = %s WITH RECOVERY, REPLACE, MOVE %s TO %s, "
         "MOVE %s TO %s, STATS = 10",
         {"InteropCopy", backup, "Interop_DATA", copyData, "Interop_LOG", copyLog}},
        {"SELECT * FROM sysdatabases WHERE name = N'InteropCopy'",
         "InteropCopy_DATA.MDF",
         "SELECT * FROM sysdatabases WHERE name = %s",
         {"InteropCopy"}},
        {"DROP DATABASE [InteropCopy]", only2000("Deleting database file '" + copyLog + "'."), "", {}},
        {"DROP DATABASE [Interop]",
         only2000("Deleting database file '" + at("Interop_DATA.MDF") + "'."),
         "",
         {}},
    };
    round.insert(round.end(), rest.begin(), rest.end());
    return round;
}

} // namespace sqlemu::testing

#include "tests/emulator/support/VelkoraStatements.h"

namespace sqlemu::testing {

std::vector<VelkoraStatement> velkoraStatements(const std::filesystem::path& dir, ServerVersion version) {
    auto at = [&](const std::string& file) { return (dir / file).string(); };
    const bool v2000 = version == ServerVersion::V2000;
    // 2000 reports each file it allocates and deletes; 2005 says nothing of them.
    auto only2000 = [&](const std::string& text) { return v2000 ? text : std::string(); };
    const std::string backup = at("Interop.bak");
    const std::string copyData = at("InteropCopy_DATA.MDF"), copyLog = at("InteropCopy_LOG.LDF");
    const std::string options = "WITH INIT, NOUNLOAD, NAME = N'Interop backup', NOSKIP, STATS = 10, NOFORMAT";
    return {
        {"SELECT * FROM sysdatabases", "master", "", {}},
        {"CREATE DATABASE [Interop] ON (NAME = [Interop_DATA], FILENAME = '" + at("Interop_DATA.MDF") +
             "', SIZE = 1, FILEGROWTH = 10%) LOG ON (NAME = 'Interop_LOG', FILENAME = '" +
             at("Interop_LOG.LDF") + "', SIZE = 1, FILEGROWTH = 10%)",
         only2000("The CREATE DATABASE process is allocating 1.00 MB on disk 'Interop_LOG'."),
         "",
         {}},
        {"SELECT * FROM sysdatabases WHERE name = 'Interop'",
         "Interop_DATA.MDF",
         "SELECT * FROM sysdatabases WHERE name = %s",
         {"Interop"}},
        {"sp_dboption 'Interop', 'trunc. log on chkpt.', 'TRUE'",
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
        {"RESTORE FILELISTONLY FROM DISK = '" + backup + "'",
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
        {"SELECT * FROM sysdatabases WHERE name = 'InteropCopy'",
         "InteropCopy_DATA.MDF",
         "SELECT * FROM sysdatabases WHERE name = %s",
         {"InteropCopy"}},
        {"DROP DATABASE [InteropCopy]", only2000("Deleting database file '" + copyLog + "'."), "", {}},
        {"DROP DATABASE [Interop]",
         only2000("Deleting database file '" + at("Interop_DATA.MDF") + "'."),
         "",
         {}},
    };
}

} // namespace sqlemu::testing

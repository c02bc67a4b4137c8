#include "tests/emulator/support/VelkoraStatements.h"

namespace sqlemu::testing {

std::vector<VelkoraStatement> velkoraStatements(const std::filesystem::path& dir) {
    auto at = [&](const std::string& file) { return (dir / file).string(); };
    const std::string backup = at("Interop.bak");
    return {
        {"SELECT * FROM sysdatabases", "master"},
        {"CREATE DATABASE [Interop] ON (NAME = [Interop_DATA], FILENAME = '" + at("Interop_DATA.MDF") +
             "', SIZE = 1, FILEGROWTH = 10%) LOG ON (NAME = 'Interop_LOG', FILENAME = '" +
             at("Interop_LOG.LDF") + "', SIZE = 1, FILEGROWTH = 10%)",
         ""},
        {"SELECT * FROM sysdatabases WHERE name = 'Interop'", "Interop_DATA.MDF"},
        {"sp_dboption 'Interop', 'trunc. log on chkpt.', 'TRUE'", ""},
        {"DBCC SHRINKDATABASE ([Interop], 10)", ""},
        {"BACKUP DATABASE [Interop] TO DISK = N'" + backup +
             "' WITH INIT, NOUNLOAD, NAME = N'Interop backup', NOSKIP, STATS = 10, NOFORMAT",
         ""},
        {"RESTORE FILELISTONLY FROM DISK = '" + backup + "'", "Interop_LOG"},
        {"RESTORE DATABASE [InteropCopy] FROM DISK = N'" + backup +
             "' WITH RECOVERY, REPLACE, MOVE N'Interop_DATA' TO N'" + at("InteropCopy_DATA.MDF") +
             "', MOVE N'Interop_LOG' TO N'" + at("InteropCopy_LOG.LDF") + "'",
         ""},
        {"SELECT * FROM sysdatabases WHERE name = 'InteropCopy'", "InteropCopy_DATA.MDF"},
        {"DROP DATABASE [InteropCopy]", ""},
        {"DROP DATABASE [Interop]", ""},
    };
}

} // namespace sqlemu::testing

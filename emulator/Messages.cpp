#include "emulator/Messages.h"

#include <cstdio>

namespace sqlemu::msg {

namespace {

Message make(int32_t number, uint8_t severity, uint8_t state, std::string text, std::string procedure = "") {
    Message m;
    m.number = number;
    m.severity = severity;
    m.state = state;
    m.text = std::move(text);
    m.procedure = std::move(procedure);
    m.line = 1;
    return m;
}

bool is2000(ServerVersion v) {
    return v == ServerVersion::V2000;
}

std::string fixed3(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

} // namespace

std::string osErrorText(OsError e) {
    switch (e) {
    case OsError::FileNotFound:
        return "2(The system cannot find the file specified.)";
    case OsError::PathNotFound:
        return "3(The system cannot find the path specified.)";
    case OsError::AccessDenied:
        return "5(Access is denied.)";
    case OsError::SharingViolation:
        return "32(The process cannot access the file because it is being used by another process.)";
    case OsError::HandleEof:
        return "38(Reached the end of the file.)";
    case OsError::DiskFull:
        return "112(There is not enough space on the disk.)";
    }
    return "";
}

Message incorrectSyntax(const std::string& token) {
    return make(102, 15, 1, "Incorrect syntax near '" + token + "'.");
}
Message unknownOption(const std::string& option, const std::string& statement) {
    return make(155, 15, 1, "'" + option + "' is not a recognized " + statement + " option.");
}
Message unclosedQuote(const std::string& text) {
    return make(105, 15, 1, "Unclosed quotation mark after the character string '" + text + "'.");
}
Message missingEndComment() {
    return make(113, 15, 1, "Missing end comment mark '*/'.");
}
Message identifierTooLong(const std::string& name) {
    return make(103, 15, 4,
                "The identifier that starts with '" + name.substr(0, 128) +
                    "' is too long. Maximum length is 128.");
}
Message emptyName(ServerVersion v) {
    if (is2000(v))
        return make(1038, 15, 1, "Cannot use empty object or column names. Use a single space if necessary.");
    return make(
        1038, 15, 4,
        "An object or column name is missing or empty. For SELECT INTO statements, verify each column has a "
        "name. For other statements, look for empty alias names. Aliases defined as \"\" or [] are not "
        "allowed. Change the alias to a valid name.");
}
Message unknownSetOption(const std::string& option) {
    return make(195, 15, 10, "'" + option + "' is not a recognized SET option.");
}
Message badDbcc() {
    return make(2526, 16, 3,
                "Incorrect DBCC statement. Check the documentation for the correct DBCC syntax and options.");
}
Message procedureNotFound(const std::string& name) {
    return make(2812, 16, 62, "Could not find stored procedure '" + name + "'.");
}
Message undeclaredVariable(ServerVersion v, const std::string& name) {
    if (is2000(v))
        return make(137, 15, 2, "Must declare the variable '" + name + "'.");
    return make(137, 15, 2, "Must declare the scalar variable \"" + name + "\".");
}
Message parameterNotSupplied(ServerVersion v, const std::string& procedure, const std::string& parameter) {
    return make(201, 16, 4,
                std::string(is2000(v) ? "Procedure '" : "Procedure or function '") + procedure +
                    "' expects parameter '" + parameter + "', which was not supplied.",
                procedure);
}
Message tooManyArguments(const std::string& procedure) {
    return make(8144, 16, 2, "Procedure or function " + procedure + " has too many arguments specified.",
                procedure);
}
Message notAParameter(const std::string& parameter, const std::string& procedure) {
    return make(8145, 16, 2, parameter + " is not a parameter for procedure " + procedure + ".", procedure);
}
Message queryParameterNotSupplied(const std::string& declarations, const std::string& text,
                                  const std::string& parameter) {
    return make(8178, 16, 1,
                "The parameterized query '(" + declarations + ")" + text + "' expects the parameter '" +
                    parameter + "', which was not supplied.");
}
Message rpcUnknownDataType(int ordinal, const std::string& parameter, uint8_t type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", type);
    return make(8009, 16, 1,
                "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is "
                "incorrect. Parameter " +
                    std::to_string(ordinal) + " (\"" + parameter + "\"): Data type " + hex + " is unknown.");
}
Message preparedStatementNotFound(int64_t handle) {
    return make(8179, 16, 2, "Could not find prepared statement with handle " + std::to_string(handle) + ".");
}
Message databaseContextChanged(const std::string& db) {
    return make(5701, 10, 1, "Changed database context to '" + db + "'.");
}
Message languageChanged(const std::string& language) {
    return make(5703, 10, 1, "Changed language setting to " + language + ".");
}
Message loginFailed(const std::string& login) {
    return make(18456, 14, 1, "Login failed for user '" + login + "'.");
}
Message untrustedLogin() {
    return make(18452, 14, 1,
                "Login failed for user ''. The user is not associated with a trusted SQL Server connection.");
}
Message userConnectionsReached(uint32_t limit) {
    return make(17809, 20, 1,
                "Could not connect because the maximum number of '" + std::to_string(limit) +
                    "' user connections has already been reached. The system administrator can use "
                    "sp_configure to increase the maximum value. The connection has been closed.");
}

Message encryptionRequired() {
    return make(17835, 20, 1,
                "Encryption is required to connect to this server but the client library does not support "
                "encryption; the connection has been closed. Please upgrade your client library.");
}
Message loginDatabaseUnavailable(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return make(4060, 11, 1, "Cannot open database requested in login '" + db + "'. Login fails.");
    return make(4060, 11, 1, "Cannot open database \"" + db + "\" requested by the login. The login failed.");
}
Message databaseNotFoundForUse(ServerVersion v, const std::string& db) {
    if (atLeast(v, ServerVersion::V2012))
        return make(911, 16, 1,
                    "Database '" + db + "' does not exist. Make sure that the name is entered correctly.");
    return make(911, 16, 1,
                "Could not locate entry in sysdatabases for database '" + db +
                    "'. No entry found with that name. Make sure that the name is entered correctly.");
}
Message databaseRestoring(const std::string& db) {
    return make(927, 14, 1, "Database '" + db + "' cannot be opened. It is in the middle of a restore.");
}
Message noTransaction(bool rollback) {
    if (rollback)
        return make(3903, 16, 1, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
    return make(3902, 16, 1, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
}

Message notAllowedInTransaction(const std::string& statement) {
    return make(226, 16, 1, statement + " statement not allowed within multi-statement transaction.");
}
Message backupInTransaction() {
    return make(3021, 16, 1, "Cannot perform a backup or restore operation within a transaction.");
}
Message procedureInTransaction(const std::string& procedure) {
    return make(15002, 16, 1, "The procedure '" + procedure + "' cannot be executed within a transaction.",
                procedure);
}
Message saveWithoutTransaction() {
    return make(628, 16, 1, "Cannot issue SAVE TRANSACTION when there is no active transaction.");
}
Message distributedTransactionsUnavailable(const std::string& server) {
    return make(8501, 16, 1, "MSDTC on server '" + server + "' is unavailable.");
}
Message badIsolationLevel(int level) {
    return make(50000, 16, 1,
                "The transaction isolation level " + std::to_string(level) +
                    " is not valid; use 0 (unchanged) to 5 (snapshot).");
}

Message conversionFailed(const std::string& text, const std::string& type) {
    return make(245, 16, 1,
                "Conversion failed when converting the nvarchar value '" + text + "' to data type " + type +
                    ".");
}

Message permissionDenied(const std::string& action, const std::string& db) {
    return make(262, 14, 1, action + " permission denied in database '" + db + "'.");
}
Message restorePermission(const std::string& db) {
    return make(3110, 14, 1, "User does not have permission to RESTORE database '" + db + "'.");
}
Message dbccPermission(const std::string& user, const std::string& command) {
    return make(2571, 14, 1, "User '" + user + "' does not have permission to run DBCC " + command + ".");
}

Message databaseExists(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return make(1801, 16, 3, "Database '" + db + "' already exists.");
    return make(1801, 16, 3, "Database '" + db + "' already exists. Choose a different database name.");
}
Message createFailed(ServerVersion v) {
    if (is2000(v))
        return make(
            1802, 16, 1,
            "CREATE DATABASE failed. Some file names listed could not be created. Check previous errors.");
    return make(1802, 16, 4,
                "CREATE DATABASE failed. Some file names listed could not be created. Check related errors.");
}
Message primaryFileTooSmall(ServerVersion v, uint64_t megabytes) {
    const std::string mb = std::to_string(megabytes);
    if (atLeast(v, ServerVersion::V2012))
        return make(1803, 16, 1,
                    "The CREATE DATABASE statement failed. The primary file must be at least " + mb +
                        " MB to accommodate a copy of the model database.");
    return make(1803, 16, 1,
                "CREATE DATABASE failed. Primary file must be at least " + mb +
                    " MB to accommodate a copy of the model database.");
}
Message allocating(double mb, const std::string& logicalName) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", mb);
    return make(1805, 10, 1,
                std::string("The CREATE DATABASE process is allocating ") + buf + " MB on disk '" +
                    logicalName + "'.");
}
Message directoryLookup(const std::string& path, OsError e) {
    return make(5133, 16, 1,
                "Directory lookup for the file \"" + path + "\" failed with the operating system error " +
                    osErrorText(e) + ".");
}
Message createFileError(const std::string& path, OsError e) {
    return make(5123, 16, 1,
                "CREATE FILE encountered operating system error " + osErrorText(e) +
                    " while attempting to open or create the physical file '" + path + "'.");
}
Message fileExists(ServerVersion v, const std::string& path) {
    if (is2000(v))
        return make(5170, 16, 1, "Cannot create file '" + path + "' because it already exists.");
    return make(
        5170, 16, 1,
        "Cannot create file '" + path +
            "' because it already exists. Change the file path or the file name, and retry the operation.");
}
Message fileNameInUse(const std::string& logical) {
    return make(1828, 16, 1,
                "The logical file name \"" + logical + "\" is already in use. Choose a different name.");
}

Message invalidFileGroup(const std::string& group) {
    return make(1921, 16, 1, "Invalid filegroup '" + group + "' specified.");
}
Message fileGroupExists(const std::string& group) {
    return make(5035, 16, 1, "Filegroup '" + group + "' already exists in this database.");
}
Message filesNotInitialized() {
    return make(5009, 16, 1,
                "One or more files listed in the statement could not be found or could not be initialized.");
}

Message cannotOpenDevice(ServerVersion v, const std::string& path, OsError e) {
    if (is2000(v))
        return make(3201, 16, 1,
                    "Cannot open backup device '" + path +
                        "'. Device error or device off-line. See the SQL Server error log for more details.");
    return make(3201, 16, 1,
                "Cannot open backup device '" + path + "'. Operating system error " + osErrorText(e) + ".");
}
Message badMediaFamily(const std::string& path) {
    return make(3241, 16, 0,
                "The media family on device '" + path +
                    "' is incorrectly formed. SQL Server cannot process this media family.");
}
Message backupPageError(const std::string& db, int fileId, uint64_t page, const std::string& file) {
    return make(3043, 16, 1,
                "BACKUP '" + db + "' detected an error on page (" + std::to_string(fileId) + ":" +
                    std::to_string(page) + ") in file '" + file + "'.");
}
Message restorePageError(int fileId, uint64_t page, const std::string& db) {
    return make(3183, 16, 1,
                "RESTORE detected an error on page (" + std::to_string(fileId) + ":" + std::to_string(page) +
                    ") in database \"" + db + "\" as read from the backup set.");
}
Message backupSetDamaged() {
    return make(3189, 16, 1, "Damage to the backup set was detected.");
}
Message noChecksumsInSet() {
    return make(3187, 16, 1,
                "RESTORE WITH CHECKSUM cannot be specified because the backup set does not contain checksum "
                "information.");
}
Message terminating(const std::string& statement) {
    return make(3013, 16, 1, statement + " is terminating abnormally.");
}
Message percentProcessed(int percent) {
    return make(3211, 10, 1, std::to_string(percent) + " percent processed.");
}
Message processedPages(uint64_t pages, const std::string& db, const std::string& logical, int fileNo) {
    return make(4035, 10, 1,
                "Processed " + std::to_string(pages) + " pages for database '" + db + "', file '" + logical +
                    "' on file " + std::to_string(fileNo) + ".");
}
Message successfullyProcessed(const std::string& statement, uint64_t pages, double seconds) {
    if (seconds < 0.001)
        seconds = 0.001;
    double mbPerSec = static_cast<double>(pages) * 8192.0 / (1024.0 * 1024.0) / seconds;
    return make(3014, 10, 1,
                statement + " successfully processed " + std::to_string(pages) + " pages in " +
                    fixed3(seconds) + " seconds (" + fixed3(mbPerSec) + " MB/sec).");
}
Message writeFailed(const std::string& path, OsError e) {
    return make(3202, 16, 1, "Write on '" + path + "' failed: " + osErrorText(e));
}
Message readFailed(ServerVersion v, const std::string& path, OsError e) {
    if (is2000(v))
        return make(3203, 16, 1,
                    "Read on '" + path + "' failed, status = " + std::to_string(static_cast<int>(e)) +
                        ". See the SQL Server error log for more details.");
    return make(3203, 16, 1, "Read on \"" + path + "\" failed: " + osErrorText(e));
}
Message backupSetValid(ServerVersion v, int fileNumber) {
    if (is2000(v))
        return make(3262, 10, 1, "The backup set is valid.");
    return make(3262, 10, 1, "The backup set on file " + std::to_string(fileNumber) + " is valid.");
}
Message noSuchBackupSet(const std::string& path, int fileNumber) {
    return make(4038, 16, 1,
                "Cannot find file ID " + std::to_string(fileNumber) + " on device '" + path + "'.");
}

Message logicalFileNotInDatabase(const std::string& logical, const std::string& db) {
    return make(3234, 16, 2,
                "Logical file '" + logical + "' is not part of database '" + db +
                    "'. Use RESTORE FILELISTONLY to list the logical file names.");
}
Message exclusiveAccess() {
    return make(3101, 16, 1, "Exclusive access could not be obtained because the database is in use.");
}
Message backupVersionIncompatible(const std::string& backedUpOn, const std::string& running) {
    return make(
        3169, 16, 1,
        "The database was backed up on a server running version " + backedUpOn +
            ". That version is incompatible with this server, which is running version " + running +
            ". Either restore the database on a server that supports the backup, or use a backup that is "
            "compatible with this server.");
}
Message otherDatabaseInBackup(const std::string& db) {
    return make(3154, 16, 4,
                "The backup set holds a backup of a database other than the existing '" + db + "' database.");
}
Message cannotRestoreFileTo(ServerVersion v, const std::string& logical, const std::string& path) {
    if (is2000(v))
        return make(3156, 16, 1,
                    "The file '" + path +
                        "' cannot be used by RESTORE. Consider using the WITH MOVE option to identify a "
                        "valid location "
                        "for the file.");
    return make(3156, 16, 3,
                "File '" + logical + "' cannot be restored to '" + path +
                    "'. Use WITH MOVE to identify a valid location for the file.");
}
Message restorePlanningProblems() {
    return make(3119, 16, 1,
                "Problems were identified while planning for the RESTORE statement. Previous messages "
                "provide details.");
}
Message deviceActivation(const std::string& path) {
    return make(5105, 16, 2,
                "Device activation error. The physical file name '" + path + "' may be incorrect.");
}
Message fileUsedByDatabase(const std::string& path, const std::string& db) {
    return make(1834, 16, 1,
                "The file '" + path + "' cannot be overwritten.  It is being used by database '" + db + "'.");
}
Message restoreOverExisting(const std::string& logical, const std::string& path) {
    return make(
        3142, 16, 1,
        "File \"" + logical + "\" cannot be restored over the existing \"" + path +
            "\". Reissue the RESTORE statement using WITH REPLACE to overwrite pre-existing files, or WITH "
            "MOVE to identify an alternate location.");
}
Message systemDatabaseRestore(const std::string& db) {
    if (db == "master")
        return make(3108, 16, 1,
                    "To restore the master database, the server must be running in single-user mode.");
    return make(3147, 16, 1, "Backup and restore operations are not allowed on database " + db + ".");
}

Message dropNotFound(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return make(3701, 11, 1,
                    "Cannot drop the database '" + db +
                        "', because it does not exist in the system catalog.");
    return make(3701, 11, 1,
                "Cannot drop the database '" + db +
                    "', because it does not exist or you do not have permission.");
}
Message dropInUse(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return make(3702, 16, 4, "Cannot drop the database '" + db + "' because it is currently in use.");
    return make(3702, 16, 4, "Cannot drop database \"" + db + "\" because it is currently in use.");
}
Message dropSystemDatabase(const std::string& db) {
    return make(3708, 16, 1, "Cannot drop the database '" + db + "' because it is a system database.");
}
Message deletingFile(const std::string& path) {
    return make(3738, 10, 1, "Deleting database file '" + path + "'.");
}

Message alterDatabaseNotPossible(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return databaseNotFoundForUse(v, db);
    return make(5011, 14, 5,
                "User does not have permission to alter database '" + db +
                    "', the database does not exist, or the database is not in a state that allows access "
                    "checks.");
}
Message alterDatabaseWhileRestoring() {
    return make(5052, 16, 1, "ALTER DATABASE is not permitted while a database is in the Restoring state.");
}
Message alterDatabaseFailed() {
    return make(5069, 16, 1, "ALTER DATABASE statement failed.");
}
Message invalidColumnName(const std::string& name) {
    return make(207, 16, 1, "Invalid column name '" + name + "'.");
}
Message invalidObjectName(const std::string& name) {
    return make(208, 16, 1, "Invalid object name '" + name + "'.");
}

Message dbccNoDatabase(ServerVersion v, const std::string& db) {
    if (is2000(v))
        return make(2520, 16, 1, "Could not find database '" + db + "'. Check sysdatabases.");
    return make(2520, 16, 1,
                "Could not find database '" + db +
                    "'. The database either does not exist, or was dropped before a statement tried to use "
                    "it. Verify "
                    "if the database exists by querying the sys.databases catalog view.");
}
Message dbccNoDatabaseId(int64_t id) {
    return make(2520, 16, 1, "Could not find database ID " + std::to_string(id) + ". Check sysdatabases.");
}
Message dbccCompleted() {
    return make(
        2528, 10, 1,
        "DBCC execution completed. If DBCC printed error messages, contact your system administrator.");
}

Message dboptionNoDatabase(const std::string& db) {
    return make(15010, 16, 1,
                "The database '" + db + "' does not exist. Use sp_helpdb to show available databases.",
                "sp_dboption");
}
Message dboptionNoOption(const std::string& option) {
    return make(15011, 16, 1,
                "Database option '" + option + "' does not exist. Specify a valid database option.",
                "sp_dboption");
}
Message dboptionUsage() {
    return make(15241, 16, 1, "Usage: sp_dboption [dbname [,optname [,'true' | 'false']]]", "sp_dboption");
}
Message dboptionNoPermission() {
    return make(15247, 16, 1, "User does not have permission to perform this action.", "sp_dboption");
}

} // namespace sqlemu::msg

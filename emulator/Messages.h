// SQL Server's messages, with the numbers, severities, states and texts of the
// version the emulator plays (2000, 2005 and 2012 differ in several of them; 2016 and 2022
// word them as 2012 does).
#pragma once

#include "emulator/Reply.h"
#include "emulator/Session.h"

#include <cstdint>
#include <string>

namespace sqlemu::msg {

// Operating system errors as Windows words them, for the device and file messages.
enum class OsError {
    FileNotFound = 2,
    PathNotFound = 3,
    AccessDenied = 5,
    SharingViolation = 32,
    HandleEof = 38,
    DiskFull = 112
};
std::string osErrorText(OsError e); // "3(The system cannot find the path specified.)"

Message incorrectSyntax(const std::string& token);   // 102
Message unclosedQuote(const std::string& text);      // 105
Message missingEndComment();                         // 113
Message identifierTooLong(const std::string& name);  // 103
Message emptyName(ServerVersion v);                  // 1038
Message unknownSetOption(const std::string& option); // 195
// 155: an option a statement of that kind does not know, as written ('COPY_ONLY', "BACKUP")
Message unknownOption(const std::string& option, const std::string& statement);
Message badDbcc();                                                    // 2526
Message procedureNotFound(const std::string& name);                   // 2812
Message undeclaredVariable(ServerVersion v, const std::string& name); // 137
// 201
Message parameterNotSupplied(ServerVersion v, const std::string& procedure, const std::string& parameter);
Message tooManyArguments(const std::string& procedure);                            // 8144
Message notAParameter(const std::string& parameter, const std::string& procedure); // 8145
// 8178
Message queryParameterNotSupplied(const std::string& declarations, const std::string& text,
                                  const std::string& parameter);
Message preparedStatementNotFound(int64_t handle);                                   // 8179
Message rpcUnknownDataType(int ordinal, const std::string& parameter, uint8_t type); // 8009
Message databaseContextChanged(const std::string& db);                               // 5701
Message languageChanged(const std::string& language);                                // 5703
Message loginFailed(const std::string& login);                                       // 18456
Message untrustedLogin();                                                            // 18452
Message encryptionRequired();                                                        // 17835
Message userConnectionsReached(uint32_t limit);                                      // 17809
Message loginDatabaseUnavailable(ServerVersion v, const std::string& db);            // 4060
Message databaseNotFoundForUse(ServerVersion v, const std::string& db);              // 911
Message databaseRestoring(const std::string& db);                                    // 927
Message noTransaction(bool rollback);                                                // 3902 / 3903
Message notAllowedInTransaction(const std::string& statement);                       // 226
Message backupInTransaction();                                                       // 3021
Message procedureInTransaction(const std::string& procedure);                        // 15002
Message saveWithoutTransaction();                                                    // 628
Message distributedTransactionsUnavailable(const std::string& server);               // 8501
Message badIsolationLevel(int level);                                       // 50000, the emulator's own
Message conversionFailed(const std::string& text, const std::string& type); // 245

Message permissionDenied(const std::string& action, const std::string& db);  // 262
Message restorePermission(const std::string& db);                            // 3110
Message dbccPermission(const std::string& user, const std::string& command); // 2571

Message databaseExists(ServerVersion v, const std::string& db);   // 1801
Message createFailed(ServerVersion v);                            // 1802
Message primaryFileTooSmall(ServerVersion v, uint64_t megabytes); // 1803
Message allocating(double mb, const std::string& logicalName);    // 1805
Message directoryLookup(const std::string& path, OsError e);      // 5133
Message createFileError(const std::string& path, OsError e);      // 5123
Message fileExists(ServerVersion v, const std::string& path);     // 5170
Message fileNameInUse(const std::string& logical);                // 1828
Message invalidFileGroup(const std::string& group);               // 1921
Message fileGroupExists(const std::string& group);                // 5035
Message filesNotInitialized();                                    // 5009

Message cannotOpenDevice(ServerVersion v, const std::string& path, OsError e);                         // 3201
Message badMediaFamily(const std::string& path);                                                       // 3241
Message terminating(const std::string& statement);                                                     // 3013
Message percentProcessed(int percent);                                                                 // 3211
Message processedPages(uint64_t pages, const std::string& db, const std::string& logical, int fileNo); // 4035
Message successfullyProcessed(const std::string& statement, uint64_t pages, double seconds);           // 3014
Message writeFailed(const std::string& path, OsError e);                                               // 3202
Message readFailed(ServerVersion v, const std::string& path, OsError e);                               // 3203
Message backupSetValid(ServerVersion v, int fileNumber);                                               // 3262
Message noSuchBackupSet(const std::string& path, int fileNumber);                                      // 4038
// 3043: a page whose checksum does not hold, met by BACKUP WITH CHECKSUM
Message backupPageError(const std::string& db, int fileId, uint64_t page, const std::string& file);
// 3183: the same met in a backup set's pages by RESTORE or VERIFYONLY
Message restorePageError(int fileId, uint64_t page, const std::string& db);
Message backupSetDamaged(); // 3189
Message noChecksumsInSet(); // 3187

Message logicalFileNotInDatabase(const std::string& logical, const std::string& db);               // 3234
Message exclusiveAccess();                                                                         // 3101
Message backupVersionIncompatible(const std::string& backedUpOn, const std::string& running);      // 3169
Message otherDatabaseInBackup(const std::string& db);                                              // 3154
Message cannotRestoreFileTo(ServerVersion v, const std::string& logical, const std::string& path); // 3156
Message restorePlanningProblems();                                                                 // 3119
Message deviceActivation(const std::string& path);                                                 // 5105
Message fileUsedByDatabase(const std::string& path, const std::string& db);                        // 1834
Message restoreOverExisting(const std::string& logical, const std::string& path);                  // 3142
Message systemDatabaseRestore(const std::string& db); // 3147 / 3108

Message dropNotFound(ServerVersion v, const std::string& db); // 3701
Message dropInUse(ServerVersion v, const std::string& db);    // 3702
Message dropSystemDatabase(const std::string& db);            // 3708
Message deletingFile(const std::string& path);                // 3738

// 5011 (911 as 2000): no such database, no right to alter it, or not in a state to be altered.
Message alterDatabaseNotPossible(ServerVersion v, const std::string& db);
Message alterDatabaseWhileRestoring();              // 5052
Message alterDatabaseFailed();                      // 5069
Message invalidColumnName(const std::string& name); // 207
Message invalidObjectName(const std::string& name); // 208

Message dbccNoDatabase(ServerVersion v, const std::string& db); // 2520
Message dbccNoDatabaseId(int64_t id);                           // 2501-ish for an unknown dbid
Message dbccCompleted();                                        // 2528

Message dboptionNoDatabase(const std::string& db);   // 15010
Message dboptionNoOption(const std::string& option); // 15011
Message dboptionUsage();                             // 15241
Message dboptionNoPermission();                      // 15247

} // namespace sqlemu::msg

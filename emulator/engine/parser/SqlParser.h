// The statements the emulator understands, and the parser that reads them from
// a batch. The parser checks syntax only; names and paths are the engine's affair.
#pragma once

#include "emulator/ProcedureCall.h"
#include "emulator/Reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sqlemu {

struct FileSpec {
    std::string logicalName;
    bool hasLogicalName = false;
    std::string fileName;
    std::optional<uint64_t> sizeBytes;
    std::optional<uint64_t> maxSizeBytes; // absent: unlimited
    uint64_t growth = 10;                 // bytes, or percent when growthPercent
    bool growthPercent = true;
    std::string fileGroup; // a data file's FILEGROUP; empty: PRIMARY
    char groupKind = 'R';  // 'R' rows, 'S' CONTAINS FILESTREAM, 'M' CONTAINS MEMORY_OPTIMIZED_DATA
};

struct CreateDatabaseStmt {
    std::string name;
    std::vector<FileSpec> dataFiles;
    std::vector<FileSpec> logFiles;
};

struct DropDatabaseStmt {
    std::vector<std::string> names;
};

struct BackupDatabaseStmt {
    std::string name;
    std::string disk;
    bool init = false;
    std::string setName;
    bool hasSetName = false;
    std::string description;
    int stats = 0;         // 0: no progress messages
    bool checksum = false; // pages checked as they are read, checksums kept in the set
    bool copyOnly = false;
    // The first option, as written, that came with SQL Server 2005 (2000 does not know it).
    std::string since2005Option;
};

struct MoveClause {
    std::string logicalName;
    std::string target;
};

struct RestoreDatabaseStmt {
    std::string name;
    std::string disk;
    bool replace = false;
    bool norecovery = false;
    int stats = 0;
    int fileNumber = 1;
    std::vector<MoveClause> moves;
    std::optional<bool> checksum; // CHECKSUM or NO_CHECKSUM; unsaid: the set's checksums decide
};

struct RestoreFilelistStmt {
    std::string disk;
    int fileNumber = 1;
};

struct RestoreVerifyStmt {
    std::string disk;
    int fileNumber = 1;
    int stats = 0;
    std::optional<bool> checksum;
};

struct RestoreHeaderStmt {
    std::string disk;
    int fileNumber = 0; // 0: every set of the file
};

struct ShrinkDatabaseStmt {
    std::string name;          // when given by name
    std::optional<int64_t> id; // when given by number (0: the current database)
    int targetPercent = 0;
};

struct ExecArg {
    std::string name; // "@optname" for a named argument, else empty
    std::string value;
    bool isNull = false;
};

struct ExecStmt {
    std::string procedure; // last part of a dotted name
    std::vector<ExecArg> args;
};

struct UseStmt {
    std::string name;
};

struct SetStmt {
    std::optional<int64_t> textSize; // SET TEXTSIZE n
};

struct TransactionStmt {
    enum Kind { Begin, Commit, Rollback } kind = Begin;
    // IF @@TRANCOUNT > 0 COMMIT / ROLLBACK: nothing happens when no transaction is open.
    bool onlyWhenOpen = false;
};

// The type of CAST(x AS type): a character type with its length, or an integer type.
struct CastType {
    SqlType type = SqlType::NVarChar;
    uint16_t maxBytes = 0; // NVarChar, VarChar, Char
};

struct SelectItem {
    enum Kind {
        ServerVariable,   // @@NAME: name holds it as written
        Property,         // SERVERPROPERTY('name')
        DatabaseProperty, // DATABASEPROPERTYEX('database', 'name'): the database in text
        LoginName,        // SUSER_SNAME() or SYSTEM_USER: the session's login
        Integer,
        Text,
        Null,
        Parameter // a parameter's value, with the type it came with
    } kind = Integer;
    std::string name;
    int64_t integer = 0;
    std::string text;
    bool unicode = false;
    ColumnDef parameterType{"", SqlType::Int};
    Value parameterValue;
    std::optional<CastType> cast; // CAST(item AS type)
    std::string alias;
};

struct SelectConstantsStmt {
    std::vector<SelectItem> items;
};

struct SelectSysdatabasesStmt {
    std::vector<std::string> columns; // empty: every column
    std::optional<std::string> whereName;
};

// column = value, with an integer or a string literal.
struct ColumnEquals {
    std::string column;
    Value value;
};

// SELECT ... FROM sys.master_files (or master.sys.master_files), or a database's own list of its
// files: [db.]sys.database_files, [db.][dbo].sysfiles.
struct SelectMasterFilesStmt {
    enum View { MasterFiles, DatabaseFiles, Sysfiles };
    View view = MasterFiles;
    std::string database;             // the database FROM names for its own list; empty: the session's
    std::string objectName;           // as the batch wrote it, for 2000's "Invalid object name"
    std::vector<std::string> columns; // empty: every column
    std::vector<ColumnEquals> where;  // joined by AND
};

// ALTER DATABASE name ADD FILEGROUP g [CONTAINS ...] | ADD FILE (...) [, ...] [TO FILEGROUP g] |
// ADD LOG FILE (...) [, ...].
struct AlterDatabaseFilesStmt {
    enum Kind { AddFileGroup, AddFile, AddLogFile };
    std::string name;
    Kind kind = AddFile;
    std::string fileGroup; // the group added, or the one files go to (empty: PRIMARY)
    char groupKind = 'R';
    std::vector<FileSpec> files;
};

// CREATE FULLTEXT CATALOG name [IN PATH 'folder'] [AS DEFAULT], in the current database.
struct CreateFulltextCatalogStmt {
    std::string name;
    std::optional<std::string> path;
};

// ALTER DATABASE name SET RECOVERY { SIMPLE | FULL | BULK_LOGGED }, the one option understood.
struct AlterDatabaseStmt {
    enum Recovery { Simple, Full, BulkLogged };
    std::string name;
    Recovery recovery = Simple;
};

using Statement =
    std::variant<CreateDatabaseStmt, DropDatabaseStmt, BackupDatabaseStmt, RestoreDatabaseStmt,
                 RestoreFilelistStmt, RestoreVerifyStmt, ShrinkDatabaseStmt, ExecStmt, UseStmt, SetStmt,
                 TransactionStmt, SelectConstantsStmt, SelectSysdatabasesStmt, SelectMasterFilesStmt,
                 AlterDatabaseStmt, AlterDatabaseFilesStmt, CreateFulltextCatalogStmt, RestoreHeaderStmt>;

// Why a batch did not compile; the engine turns it into SQL Server's message.
struct ParseFailure {
    enum Kind {
        Syntax,             // 102 near token
        UnclosedQuote,      // 105 after token
        UnclosedComment,    // 113
        EmptyName,          // 1038
        NameTooLong,        // 103 for token
        BadDbcc,            // 2526
        UnknownSetOption,   // 195
        UndeclaredVariable, // 137 for token
    } kind = Syntax;
    std::string token;
};

struct ParsedBatch {
    std::vector<Statement> statements;
    std::vector<int32_t> lines; // the line each statement starts on, counted from 1
    std::optional<ParseFailure> failure;
    int32_t failureLine = 1;
};

// parameters, when given, stand for their names (@P1 ...) wherever the batch uses them, as the
// literals of their values would; any other @name is an undeclared variable.
ParsedBatch parseBatch(std::string_view utf8Text,
                       const std::vector<ProcedureParameter>* parameters = nullptr);

} // namespace sqlemu

// The statement engine of the SQL Server emulator: parses the batches a client
// sends, keeps the server's databases (catalogue, data and log files, backup
// files) in a state folder, and answers through a ReplySink that the wire layer
// encodes as TDS tokens. It knows nothing of sockets or packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sqlemu {

enum class ServerVersion { V2000, V2005, V2012 };

// What a login may do: sysadmin everything, dbcreator create/restore/drop, public neither.
enum class Role { Sysadmin, Dbcreator, Public };

// Column types of the result sets the engine produces; the wire layer picks the TDS type.
enum class SqlType {
    TinyInt,          // INT1
    SmallInt,         // INT2
    Int,              // INT4
    BigInt,           // INT8
    Bit,              // BIT / BITN when nullable
    DateTime,         // DATETIME / DATETIMN when nullable
    NVarChar,         // NVARCHAR, maxBytes = 2 x characters (sysname: 256)
    Char,             // BIGCHAR, single-byte, maxBytes = characters
    VarBinary,        // BIGVARBINARY
    Numeric,          // NUMERIC(precision, scale)
    UniqueIdentifier, // GUIDTYPE
};

struct ColumnDef {
    std::string name;
    SqlType type;
    uint16_t maxBytes = 0;  // NVarChar, Char, VarBinary
    uint8_t precision = 0;  // Numeric
    uint8_t scale = 0;      // Numeric
    bool nullable = false;  // integer, bit and datetime columns become their N-types when true
};

struct DateTimeValue {
    int32_t days = 0;    // since 1900-01-01
    uint32_t ticks = 0;  // 1/300 s since midnight
};

struct NumericValue {
    bool negative = false;
    unsigned __int128 magnitude = 0;
};

struct GuidValue {
    std::array<uint8_t, 16> bytes{};  // in the wire order
};

// One value of a row: NULL, any integer or bit, text (UTF-8), binary, and the rest.
using Value = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>, DateTimeValue,
                           NumericValue, GuidValue>;

// A server message. severity is the catalogue severity: 10 and below travel as
// INFO (a 10 with class 0), above 10 as ERROR.
struct Message {
    int32_t number = 0;
    uint8_t state = 1;
    uint8_t severity = 16;
    std::string text;
    std::string procedure;  // empty for plain statements
    int32_t line = 1;
};

enum class DoneKind { Done, DoneProc, DoneInProc };

// DONE status bits, as in the protocol. DONE_MORE is the wire layer's business.
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneCount = 0x0010;
// CurCmd values of DONE tokens.
inline constexpr uint16_t kCmdSelect = 0xC1;

enum class TransactionChange { Began, Committed, RolledBack };

// Where the engine sends its answer to one batch. The wire layer buffers tokens
// and sends them when the batch ends or flush() is called; it sets DONE_MORE on
// every DONE-family token but the batch's last.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void message(const Message& m) = 0;
    virtual void columns(const std::vector<ColumnDef>& cols) = 0;
    virtual void row(const std::vector<Value>& values) = 0;
    virtual void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) = 0;
    virtual void returnStatus(int32_t status) = 0;
    // Sends everything queued so far at once: progress messages of a long statement.
    virtual void flush() = 0;
    // True once the client has asked to stop (attention); a long statement ends at its next step.
    virtual bool cancelled() = 0;
    // USE changed the session's database; the wire layer sends ENVCHANGE type 1 here, just
    // before the engine's INFO 5701, as SQL Server orders them.
    virtual void databaseChanged(const std::string& newDatabase, const std::string& oldDatabase) {
        (void)newDatabase;
        (void)oldDatabase;
    }
    // A user transaction began (the outermost BEGIN TRAN), committed or rolled back; the wire
    // layer sends the ENVCHANGE that tells a client of 7.2 and later its transaction descriptor.
    virtual void transactionChanged(TransactionChange change) { (void)change; }
};

struct EngineConfig {
    std::filesystem::path stateDir;  // created when missing; the catalogue persists there
    ServerVersion version = ServerVersion::V2005;
};

// What a connection carries into the engine.
struct Session {
    std::string login;
    Role role = Role::Sysadmin;
    std::string database = "master";
    int spid = 51;
    // @@TRANCOUNT: user transactions opened by BEGIN TRAN or by the client's transaction manager
    // requests. Nothing is undone on rollback, but statements SQL Server refuses inside a
    // transaction are refused while it is above 0.
    int tranCount = 0;
    bool inUserTransaction() const { return tranCount > 0; }
};

class Engine {
public:
    explicit Engine(EngineConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs one batch (one or more statements) and answers through sink, ending
    // each statement with a done(). Called from many connection threads at once.
    void executeBatch(Session& session, std::string_view utf8Text, ReplySink& sink);

    // Setup for the API and the program: a database with deterministic content of
    // about sizeMb megabytes, created with its files in the state folder when missing.
    void ensureDatabase(const std::string& name, int sizeMb);
    bool hasDatabase(const std::string& name) const;
    std::vector<std::string> databaseNames() const;  // sysdatabases order
    ServerVersion version() const;

    // Faults carried out by the engine.
    void setDatabaseInUse(const std::string& name, bool inUse);
    void setBackupDiskFull(bool full);
    void setProgressDelay(std::chrono::milliseconds perStep);

    // A session logged in: from now on its current database counts as in use. (Calling it is
    // optional; the first batch of a session registers it too.)
    void beginSession(const Session& session);
    // The session ended: releases what it held (its current database).
    void endSession(const Session& session);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parses a batch without running it (the fuzz target's entry); never throws.
bool parseBatchOnly(std::string_view utf8Text) noexcept;

}  // namespace sqlemu

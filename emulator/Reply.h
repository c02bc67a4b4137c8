// What the statement engine answers and the wire layer encodes: messages, result sets, DONE
// tokens and return statuses, sent through a ReplySink.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sqlemu {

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
    VarChar,          // BIGVARCHAR, single-byte, maxBytes = characters
    Float,            // FLT8 / FLTN when nullable
    Variant,          // SSVARIANT: sql_variant, a VariantValue in a row
};

struct ColumnDef {
    std::string name;
    SqlType type;
    uint16_t maxBytes = 0; // NVarChar, Char, VarBinary
    uint8_t precision = 0; // Numeric
    uint8_t scale = 0;     // Numeric
    bool nullable = false; // integer, bit and datetime columns become their N-types when true
};

struct DateTimeValue {
    int32_t days = 0;   // since 1900-01-01
    uint32_t ticks = 0; // 1/300 s since midnight
    bool operator==(const DateTimeValue&) const = default;
};

struct NumericValue {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    bool operator==(const NumericValue&) const = default;
};

struct GuidValue {
    std::array<uint8_t, 16> bytes{}; // in the wire order
    bool operator==(const GuidValue&) const = default;
};

// A sql_variant that is not NULL: an int or an nvarchar(128), as SERVERPROPERTY gives them.
struct VariantValue {
    std::variant<int64_t, std::string> value;
    bool operator==(const VariantValue&) const = default;
};

// One value of a row: NULL, any integer or bit, text (UTF-8), binary, and the rest.
using Value = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>, DateTimeValue,
                           NumericValue, GuidValue, double, VariantValue>;

// A server message. severity is the catalogue severity: 10 and below travel as
// INFO (a 10 with class 0), above 10 as ERROR.
struct Message {
    int32_t number = 0;
    uint8_t state = 1;
    uint8_t severity = 16;
    std::string text;
    std::string procedure; // empty for plain statements
    int32_t line = 1;
};

enum class DoneKind { Done, DoneProc, DoneInProc };

// DONE status bits, as in the protocol. The engine sets ERROR and COUNT; MORE and ATTN are
// the wire layer's business (MORE on every DONE-family token but the batch's last, ATTN on the
// answer to an attention).
inline constexpr uint16_t kDoneFinal = 0x0000;
inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneCount = 0x0010;
inline constexpr uint16_t kDoneAttention = 0x0020;
// CurCmd values of DONE tokens.
inline constexpr uint16_t kCmdSelect = 0xC1;
inline constexpr uint16_t kCmdExecute = 0xE0;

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
    // An output parameter of a procedure call: RETURNVALUE. ordinal is the parameter's position in
    // the call, counted from 0.
    virtual void returnValue(uint16_t ordinal, const std::string& name, const ColumnDef& type,
                             const Value& value) = 0;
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

} // namespace sqlemu

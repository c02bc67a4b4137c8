// The TDS data types: their type ids, how the server writes a column's type (TYPE_INFO) and values,
// and how it reads the types and values of a client's parameters.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/ByteReader.h"
#include "emulator/wire/TokenWriter.h"

#include <cstdint>

namespace sqlemu::tds {

// The type ids TYPE_INFO starts with. A client may send any byte there: an id read stays a uint8_t.
enum TypeId : uint8_t {
    kNull = 0x1F,
    kImage = 0x22,
    kText = 0x23,
    kGuid = 0x24,
    kIntN = 0x26,
    kDateTime2N = 0x2A, // of 7.3, which this server does not know
    kInt1 = 0x30,
    kBit = 0x32,
    kInt2 = 0x34,
    kInt4 = 0x38,
    kDateTime4 = 0x3A,
    kFloat4 = 0x3B,
    kMoney = 0x3C,
    kDateTime = 0x3D,
    kFloat8 = 0x3E,
    kSsVariant = 0x62,
    kNText = 0x63,
    kBitN = 0x68,
    kDecimalN = 0x6A,
    kNumericN = 0x6C,
    kFloatN = 0x6D,
    kMoneyN = 0x6E,
    kDateTimeN = 0x6F,
    kMoney4 = 0x7A,
    kInt8 = 0x7F,
    kBigVarBinary = 0xA5,
    kBigVarChar = 0xA7,
    kBigBinary = 0xAD,
    kBigChar = 0xAF,
    kNVarChar = 0xE7,
    kNChar = 0xEF,
};

// The collation of every character column and of the server: SQL_Latin1_General_CP1_CI_AS.
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// The longest sql_variant value SQL Server declares.
inline constexpr uint32_t kVariantMaxBytes = 8009;

// Written (DataTypesWrite.cpp): the result set tokens and the procedure's return values.

// The column with its lengths and precision brought into the ranges TDS allows, and into the types
// the client's version knows.
ColumnDef normalised(ColumnDef c, Version version);

// TYPE_INFO of a normalised column.
void writeTypeInfo(TokenWriter& w, const ColumnDef& c);
// One value of a normalised column; NULL for a value of another kind.
void writeValue(TokenWriter& w, const ColumnDef& c, const Value& v);

// Read (DataTypesRead.cpp): the parameters of an RPC request.

// A parameter's TYPE_INFO as a client sends it in an RPC request.
struct TypeInfo {
    uint8_t id = 0;
    uint32_t maxLength = 0; // the length byte or word that follows the id, when it has one
    uint8_t precision = 0;
    uint8_t scale = 0;
    bool partLength = false; // a MAX type of 7.2 and later, its value in chunks (PLP)
};

// A type id this server does not know (XML, UDT, sql_variant, the date and time types of 7.3):
// what follows it cannot be read.
class UnknownDataType : public ProtocolError {
public:
    explicit UnknownDataType(uint8_t id);
    uint8_t id;
};

// Throws UnknownDataType, or ProtocolError when the bytes run out.
TypeInfo readTypeInfo(ByteReader& r, Version version);
// The value that follows it: std::monostate for NULL, text as UTF-8.
Value readValue(ByteReader& r, const TypeInfo& t);
// The type the engine sees for it.
ColumnDef columnFor(const TypeInfo& t);

} // namespace sqlemu::tds

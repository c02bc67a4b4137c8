// The TDS data types: how a column's type is described (TYPE_INFO) and how its values are written,
// shared by the result set tokens and the procedure's return values.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/ByteReader.h"
#include "emulator/wire/TokenWriter.h"

#include <cstdint>

namespace sqlemu::tds {

// The collation of every character column and of the server: SQL_Latin1_General_CP1_CI_AS.
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// The longest sql_variant value SQL Server declares.
inline constexpr uint32_t kVariantMaxBytes = 8009;

// The column with its lengths and precision brought into the ranges TDS allows, and into the types
// the client's version knows.
ColumnDef normalised(ColumnDef c, Version version);

// TYPE_INFO of a normalised column.
void writeTypeInfo(TokenWriter& w, const ColumnDef& c);
// One value of a normalised column; NULL for a value of another kind.
void writeValue(TokenWriter& w, const ColumnDef& c, const Value& v);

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

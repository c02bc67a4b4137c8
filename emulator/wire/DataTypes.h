// The TDS data types: how a column's type is described (TYPE_INFO) and how its values are written,
// shared by the result set tokens and the procedure's return values.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"

#include <cstdint>

namespace sqlemu::tds {

// The collation of every character column and of the server: SQL_Latin1_General_CP1_CI_AS.
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// The column with its lengths and precision brought into the ranges TDS allows.
ColumnDef normalised(ColumnDef c);

// TYPE_INFO of a normalised column.
void writeTypeInfo(TokenWriter& w, const ColumnDef& c);
// One value of a normalised column; NULL for a value of another kind.
void writeValue(TokenWriter& w, const ColumnDef& c, const Value& v);

} // namespace sqlemu::tds

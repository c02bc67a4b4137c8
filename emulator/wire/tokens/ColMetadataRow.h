// COLMETADATA (0x81) and ROW (0xD1): a result set's columns, then its rows in the columns' layout.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"

#include <vector>

namespace sqlemu::tds {

// Writes the columns and returns them as the rows that follow must be written.
std::vector<ColumnDef> writeColMetadata(TokenWriter& w, const std::vector<ColumnDef>& cols);
// A row of the columns writeColMetadata returned; missing values are NULL.
void writeRow(TokenWriter& w, const std::vector<ColumnDef>& columns, const std::vector<Value>& values);

} // namespace sqlemu::tds

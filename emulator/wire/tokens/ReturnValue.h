// RETURNSTATUS (0x79) and RETURNVALUE (0xAC): what a procedure returns.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"
#include <cstdint>
#include <string>

namespace sqlemu::tds {

void writeReturnStatus(TokenWriter& w, int32_t status);
// An output parameter: its position in the call (from 0), name, type and value.
void writeReturnValue(TokenWriter& w, uint16_t ordinal, const std::string& name, const ColumnDef& type,
                      const Value& value);

} // namespace sqlemu::tds

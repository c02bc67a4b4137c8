// RETURNSTATUS (0x79) and RETURNVALUE (0xAC): what a procedure returns.
#pragma once

#include "emulator/wire/TokenWriter.h"
#include <cstdint>

namespace sqlemu::tds {

void writeReturnStatus(TokenWriter& w, int32_t status);

} // namespace sqlemu::tds

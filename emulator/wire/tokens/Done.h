// The DONE family (DONE 0xFD, DONEPROC 0xFE, DONEINPROC 0xFF): the end of a statement, of a
// procedure, or of a statement inside a procedure, with its status and row count.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"
#include <cstdint>

namespace sqlemu::tds {

void writeDone(TokenWriter& w, DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount);

} // namespace sqlemu::tds

// ERROR (0xAA) and INFO (0xAB): a server message with its number, state, class, text, server,
// procedure and line.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"

namespace sqlemu::tds {

// severity is the catalogue severity: 10 and below travel as INFO.
void writeMessage(TokenWriter& w, const Message& m);

} // namespace sqlemu::tds

// SSPI (0xED): a security token of the server's, asking the client for another leg of an
// integrated login, or completing it (mutual authentication) ahead of the LOGINACK.
#pragma once

#include "emulator/wire/TokenWriter.h"

#include <cstdint>
#include <vector>

namespace sqlemu::tds {

// Throws ProtocolError for a token longer than its u16 length can give.
void writeSspi(TokenWriter& w, const std::vector<uint8_t>& token);

} // namespace sqlemu::tds

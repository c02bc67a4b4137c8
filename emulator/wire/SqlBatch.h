// The SQL batch message (packet type 1): the statement text a client sends.
#pragma once

#include "emulator/wire/ProtocolVersion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu::tds {

// The batch text in UTF-8, without the ALL_HEADERS of 7.2 and later.
std::string parseSqlBatch(const std::vector<uint8_t>& payload, Version version);

} // namespace sqlemu::tds

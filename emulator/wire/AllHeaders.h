// ALL_HEADERS, which SQL batches, RPC requests and transaction manager requests carry from TDS 7.2
// on (the transaction descriptor, the outstanding request count).
#pragma once

#include "emulator/wire/ProtocolVersion.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sqlemu::tds {

// Where the message proper starts: after ALL_HEADERS from 7.2 on, at 0 before. Throws
// ProtocolError when the headers' length does not fit the message.
size_t skipAllHeaders(const std::vector<uint8_t>& payload, Version version);

} // namespace sqlemu::tds

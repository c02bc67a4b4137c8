// ENVCHANGE (0xE3): a change of the session's environment (database, language, packet size,
// collation, transaction descriptor) with its new and old value.
#pragma once

#include "emulator/wire/TokenWriter.h"
#include <cstdint>
#include <string_view>
#include <vector>

namespace sqlemu::tds {

void writeEnvChange(TokenWriter& w, uint8_t type, std::string_view newValue, std::string_view oldValue);
// Type 7, the server's collation (7.1 and later).
void writeEnvChangeCollation(TokenWriter& w);
// The transaction types (8 begin, 9 commit, 10 rollback): binary values, empty when absent.
void writeEnvChangeBinary(TokenWriter& w, uint8_t type, const std::vector<uint8_t>& newValue,
                          const std::vector<uint8_t>& oldValue);

} // namespace sqlemu::tds

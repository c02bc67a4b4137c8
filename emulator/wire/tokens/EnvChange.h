// ENVCHANGE (0xE3): a change of the session's environment (database, language, packet size,
// collation, transaction descriptor) with its new and old value.
#pragma once

#include "emulator/wire/TokenWriter.h"
#include <cstdint>
#include <string_view>
#include <vector>

namespace sqlemu::tds {

// ENVCHANGE's types, as the protocol numbers them.
enum class EnvChangeType : uint8_t {
    Database = 1,
    Language = 2,
    CharacterSet = 3,
    PacketSize = 4,
    UnicodeLocale = 5,
    UnicodeComparisonStyle = 6,
    Collation = 7,
    BeginTransaction = 8,
    CommitTransaction = 9,
    RollbackTransaction = 10,
};

void writeEnvChange(TokenWriter& w, EnvChangeType type, std::string_view newValue, std::string_view oldValue);
// The server's collation (7.1 and later).
void writeEnvChangeCollation(TokenWriter& w);
// The transaction types (begin, commit, rollback): binary values, empty when absent.
void writeEnvChangeBinary(TokenWriter& w, EnvChangeType type, const std::vector<uint8_t>& newValue,
                          const std::vector<uint8_t>& oldValue);

} // namespace sqlemu::tds

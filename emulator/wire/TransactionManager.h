// The transaction manager request (packet type 14): begin, commit, rollback and save points that a
// client asks for outside any batch text.
#pragma once

#include "emulator/wire/ProtocolVersion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu::tds {

// Request types of a transaction manager message.
inline constexpr uint16_t kTmGetDtcAddress = 0;
inline constexpr uint16_t kTmPropagateXact = 1;
inline constexpr uint16_t kTmBeginXact = 5;
inline constexpr uint16_t kTmPromoteXact = 6;
inline constexpr uint16_t kTmCommitXact = 7;
inline constexpr uint16_t kTmRollbackXact = 8;
inline constexpr uint16_t kTmSaveXact = 9;

struct TransactionRequest {
    uint16_t type = 0;
    uint8_t isolationLevel = 0; // begin: 0 keeps the session's level, 1 to 5 name one
    std::string name;           // begin, commit, rollback, save
    bool beginNext = false;     // commit or rollback, then begin a new transaction at once
    uint8_t nextIsolationLevel = 0;
    std::string nextName;
};

// The request after the ALL_HEADERS of 7.2 and later. The fields of types this parser does not
// know are left unread, so the caller can refuse them; throws ProtocolError when a known type is
// cut short.
TransactionRequest parseTransactionRequest(const std::vector<uint8_t>& payload, Version version);

} // namespace sqlemu::tds

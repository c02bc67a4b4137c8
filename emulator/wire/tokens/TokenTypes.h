// The token types of a reply, as the protocol numbers them: each token family's writer puts
// its own first.
#pragma once

#include <cstdint>

namespace sqlemu::tds {

inline constexpr uint8_t kTokenReturnStatus = 0x79;
inline constexpr uint8_t kTokenColMetadata = 0x81;
inline constexpr uint8_t kTokenError = 0xAA;
inline constexpr uint8_t kTokenInfo = 0xAB;
inline constexpr uint8_t kTokenReturnValue = 0xAC;
inline constexpr uint8_t kTokenLoginAck = 0xAD;
inline constexpr uint8_t kTokenRow = 0xD1;
inline constexpr uint8_t kTokenEnvChange = 0xE3;
inline constexpr uint8_t kTokenSspi = 0xED;
inline constexpr uint8_t kTokenDone = 0xFD;
inline constexpr uint8_t kTokenDoneProc = 0xFE;
inline constexpr uint8_t kTokenDoneInProc = 0xFF;

// A column's flags in COLMETADATA and RETURNVALUE: the one the emulator sets.
inline constexpr uint16_t kColumnNullable = 0x0001;
// COLMETADATA's column count for "no metadata".
inline constexpr uint16_t kNoMetadata = 0xFFFF;

} // namespace sqlemu::tds

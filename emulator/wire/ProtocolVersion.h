// The TDS versions a client and the emulator agree on.
#pragma once

#include <cstdint>

namespace sqlemu::tds {

// Negotiated protocol version, as the LOGIN7 / LOGINACK TDSVersion field.
enum class Version : uint32_t {
    V70 = 0x70000000,
    V71 = 0x71000001,
    V72 = 0x72090002,
    V73A = 0x730A0003,
    V73B = 0x730B0003,
    V74 = 0x74000004,
};

// The order of versions, so that "7.2 and later" can be asked.
int versionRank(Version v);
inline bool atLeast72(Version v) {
    return versionRank(v) >= versionRank(Version::V72);
}
inline bool atLeast71(Version v) {
    return versionRank(v) >= versionRank(Version::V71);
}

} // namespace sqlemu::tds

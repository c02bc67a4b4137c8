#include "emulator/wire/tokens/EnvChange.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/Utf16.h"
#include "emulator/wire/DataTypes.h"

#include <algorithm>

namespace sqlemu::tds {

void writeEnvChange(TokenWriter& w, EnvChangeType type, std::string_view newValue,
                    std::string_view oldValue) {
    std::string n = truncateUtf16(newValue, 255);
    std::string o = truncateUtf16(oldValue, 255);
    w.u8(kTokenEnvChange);
    w.u16(static_cast<uint16_t>(1 + 1 + 2 * utf16Units(n) + 1 + 2 * utf16Units(o)));
    w.u8(static_cast<uint8_t>(type));
    w.bVarchar(n);
    w.bVarchar(o);
}

void writeEnvChangeCollation(TokenWriter& w) {
    w.u8(kTokenEnvChange);
    w.u16(1 + 1 + 5 + 1);
    w.u8(static_cast<uint8_t>(EnvChangeType::Collation));
    w.u8(5);
    w.raw(kCollation, sizeof kCollation);
    w.u8(0);
}

void writeEnvChangeBinary(TokenWriter& w, EnvChangeType type, const std::vector<uint8_t>& newValue,
                          const std::vector<uint8_t>& oldValue) {
    size_t n = std::min<size_t>(newValue.size(), 255);
    size_t o = std::min<size_t>(oldValue.size(), 255);
    w.u8(kTokenEnvChange);
    w.u16(static_cast<uint16_t>(1 + 1 + n + 1 + o));
    w.u8(static_cast<uint8_t>(type));
    w.u8(static_cast<uint8_t>(n));
    w.raw(newValue.data(), n);
    w.u8(static_cast<uint8_t>(o));
    w.raw(oldValue.data(), o);
}
} // namespace sqlemu::tds

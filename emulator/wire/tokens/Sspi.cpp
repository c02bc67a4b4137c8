#include "emulator/wire/tokens/Sspi.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/wire/Packet.h"

namespace sqlemu::tds {

void writeSspi(TokenWriter& w, const std::vector<uint8_t>& token) {
    if (token.size() > 0xFFFF) {
        throw ProtocolError("SSPI token too long");
    }
    w.u8(kTokenSspi);
    w.u16(static_cast<uint16_t>(token.size()));
    w.raw(token.data(), token.size());
}

} // namespace sqlemu::tds

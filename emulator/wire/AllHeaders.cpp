#include "emulator/wire/AllHeaders.h"

#include "emulator/wire/Packet.h"

namespace sqlemu::tds {

size_t skipAllHeaders(const std::vector<uint8_t>& p, Version version) {
    if (!atLeast72(version)) {
        return 0;
    }
    if (p.size() < 4) {
        throw ProtocolError("request without ALL_HEADERS");
    }
    size_t total = readU32le(p.data());
    if (total < 4 || total > p.size()) {
        throw ProtocolError("ALL_HEADERS length out of bounds");
    }
    return total;
}

} // namespace sqlemu::tds

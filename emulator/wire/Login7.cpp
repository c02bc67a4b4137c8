#include "emulator/wire/Login7.h"

#include "emulator/Product.h"

#include "emulator/Utf16.h"
#include "emulator/wire/Packet.h"

#include <algorithm>

namespace sqlemu::tds {

namespace {

std::string nameFromUtf16(const std::vector<uint8_t>& p, size_t bound, size_t at, bool password) {
    uint16_t offset = readU16le(&p[at]);
    uint16_t chars = readU16le(&p[at + 2]);
    if (chars == 0) {
        return {};
    }
    size_t end = static_cast<size_t>(offset) + static_cast<size_t>(chars) * 2;
    if (offset > bound || end > bound) {
        throw ProtocolError("LOGIN7 field out of bounds");
    }
    if (!password) {
        return utf16leToUtf8(&p[offset], chars * 2u);
    }
    std::vector<uint8_t> plain(&p[offset], &p[offset] + chars * 2u);
    for (auto& b : plain) {
        uint8_t x = b ^ 0xA5;
        b = static_cast<uint8_t>((x << 4) | (x >> 4));
    }
    return utf16leToUtf8(plain.data(), plain.size());
}

// From 7.2 on, a token of 65535 bytes or more gives its length in the long field at 90 instead.
std::vector<uint8_t> sspiToken(const std::vector<uint8_t>& p, size_t bound, uint32_t tdsVersion) {
    size_t offset = readU16le(&p[78]);
    size_t length = readU16le(&p[80]);
    if (length == 0xFFFF && tdsVersion >= 0x72000000) {
        if (bound < 94) {
            throw ProtocolError("LOGIN7 too short for its SSPI length");
        }
        length = readU32le(&p[90]);
    }
    if (length == 0) {
        return {};
    }
    if (offset > bound || length > bound - offset) {
        throw ProtocolError("LOGIN7 SSPI field out of bounds");
    }
    return std::vector<uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(offset),
                                p.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

} // namespace

LoginRequest parseLogin7(const std::vector<uint8_t>& p) {
    if (p.size() < 86) {
        throw ProtocolError("LOGIN7 too short");
    }
    LoginRequest r;
    size_t declared = readU32le(&p[0]);
    size_t bound = std::min(declared, p.size());
    if (bound < 86) {
        throw ProtocolError("LOGIN7 length field too small");
    }
    r.tdsVersion = readU32le(&p[4]);
    r.packetSize = readU32le(&p[8]);
    r.integratedSecurity = (p[25] & 0x80) != 0;
    r.hostName = nameFromUtf16(p, bound, 36, false);
    r.userName = nameFromUtf16(p, bound, 40, false);
    r.password = nameFromUtf16(p, bound, 44, true);
    r.appName = nameFromUtf16(p, bound, 48, false);
    r.serverName = nameFromUtf16(p, bound, 52, false);
    r.language = nameFromUtf16(p, bound, 64, false);
    r.database = nameFromUtf16(p, bound, 68, false);
    r.sspi = sspiToken(p, bound, r.tdsVersion);
    return r;
}

// The client's version when the server knows it, else the newest the server answers in below it.
Version negotiateVersion(uint32_t client, ServerVersion server) {
    // Old clients put the version in the other byte order (0x00000070 for 7.0).
    if (client < 0x71000000) {
        return Version::V70;
    }
    const uint32_t highest = product(server).highestTds;
    const uint32_t agreed = std::min(client, highest);
    if (agreed >= 0x74000000) {
        return Version::V74;
    }
    if (agreed >= 0x730B0000) {
        return Version::V73B;
    }
    if (agreed >= 0x73000000) {
        return Version::V73A;
    }
    if (agreed >= 0x72000000) {
        return Version::V72;
    }
    return Version::V71;
}

uint32_t negotiatePacketSize(uint32_t requested) {
    if (requested == 0) {
        return kDefaultPacketSize;
    }
    return std::clamp(requested, kMinPacketSize, kMaxPacketSize);
}

} // namespace sqlemu::tds

#include "emulator/wire/Prelogin.h"

#include "emulator/Product.h"
#include "emulator/wire/Packet.h"

namespace sqlemu::tds {

EncryptionAnswer answerEncryption(uint8_t offer, bool serverCanEncrypt, bool serverForces) {
    if (!serverCanEncrypt) {
        return {kEncryptNotSup, LoginEncryption::None};
    }
    switch (offer) {
    case kEncryptOff:
        return serverForces ? EncryptionAnswer{kEncryptReq, LoginEncryption::WholeSession}
                            : EncryptionAnswer{kEncryptOff, LoginEncryption::LoginOnly};
    case kEncryptOn:
    case kEncryptReq:
        return serverForces ? EncryptionAnswer{kEncryptReq, LoginEncryption::WholeSession}
                            : EncryptionAnswer{kEncryptOn, LoginEncryption::WholeSession};
    default:
        // NOT_SUP, or a value that offers nothing this server knows.
        return serverForces ? EncryptionAnswer{kEncryptReq, LoginEncryption::Refused}
                            : EncryptionAnswer{kEncryptNotSup, LoginEncryption::None};
    }
}

PreloginRequest parsePrelogin(const std::vector<uint8_t>& p) {
    PreloginRequest r;
    size_t i = 0;
    for (;;) {
        if (i >= p.size()) {
            throw ProtocolError("PRELOGIN without terminator");
        }
        uint8_t option = p[i];
        if (option == 0xFF) {
            break;
        }
        if (i + 5 > p.size()) {
            throw ProtocolError("PRELOGIN entry cut short");
        }
        size_t offset = readU16be(&p[i + 1]);
        size_t length = readU16be(&p[i + 3]);
        if (offset + length > p.size()) {
            throw ProtocolError("PRELOGIN option out of bounds");
        }
        if (option == 1 && length >= 1) {
            r.encryption = p[offset];
        } else if (option == 4) {
            r.hasMars = true;
        }
        i += 5;
    }
    return r;
}

std::vector<uint8_t> preloginReply(const PreloginRequest& request, ServerVersion version, uint32_t threadId,
                                   uint8_t encryption) {
    // Major and minor version, build (big-endian), sub-build.
    const Product& p = product(version);
    const std::vector<uint8_t> version6 = {static_cast<uint8_t>(p.major),
                                           static_cast<uint8_t>(p.minor),
                                           static_cast<uint8_t>(p.build >> 8),
                                           static_cast<uint8_t>(p.build),
                                           0,
                                           0};
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options = {
        {0, version6},
        {1, {encryption}},
        {2, {0}},
        {3,
         {static_cast<uint8_t>(threadId >> 24), static_cast<uint8_t>(threadId >> 16),
          static_cast<uint8_t>(threadId >> 8), static_cast<uint8_t>(threadId)}},
    };
    // Only 2005 and later answer MARS; clients tell a 2000 server by its absence.
    if (request.hasMars && version != ServerVersion::V2000) {
        options.push_back({4, {0}});
    }
    std::vector<uint8_t> out;
    size_t offset = options.size() * 5 + 1;
    for (auto& [id, data] : options) {
        out.push_back(id);
        out.push_back(static_cast<uint8_t>(offset >> 8));
        out.push_back(static_cast<uint8_t>(offset));
        out.push_back(static_cast<uint8_t>(data.size() >> 8));
        out.push_back(static_cast<uint8_t>(data.size()));
        offset += data.size();
    }
    out.push_back(0xFF);
    for (auto& [id, data] : options) {
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

} // namespace sqlemu::tds

// LOGIN7 (packet type 16): who logs in, with which TDS version and packet size.
#pragma once

#include "emulator/Session.h"
#include "emulator/wire/ProtocolVersion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu::tds {

struct LoginRequest {
    uint32_t tdsVersion = 0;
    uint32_t packetSize = 0;
    bool integratedSecurity = false;
    std::string hostName;
    std::string userName;
    std::string password;
    std::string appName;
    std::string serverName;
    std::string language;
    std::string database;
    // The client's first security token of an integrated login.
    std::vector<uint8_t> sspi;
};

LoginRequest parseLogin7(const std::vector<uint8_t>& payload);

// The version both sides speak: the client's, capped at what the emulated server offers.
Version negotiateVersion(uint32_t clientVersion, ServerVersion server);
uint32_t negotiatePacketSize(uint32_t requested);

} // namespace sqlemu::tds

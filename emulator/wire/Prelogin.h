// PRELOGIN (packet type 18): what the client offers before its login, and the server's answer.
// A TDS 7.0 client sends none; its LOGIN7 comes first. (TLS inside PRELOGIN would start here.)
#pragma once

#include "emulator/Session.h"

#include <cstdint>
#include <vector>

namespace sqlemu::tds {

struct PreloginRequest {
    bool hasMars = false;
    uint8_t encryption = 2;
};

PreloginRequest parsePrelogin(const std::vector<uint8_t>& payload);
std::vector<uint8_t> preloginReply(const PreloginRequest& request, ServerVersion version, uint32_t threadId);

} // namespace sqlemu::tds

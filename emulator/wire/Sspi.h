// Integrated logins: a LOGIN7 that asks for integrated security carries the client's first
// security token in its SSPI field, and further legs travel in SSPI messages (packet type 17)
// answered by SSPI tokens. No security context can be accepted here yet, so every such login is
// refused as SQL Server refuses a login it cannot associate with a trusted connection.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/Login7.h"

#include <optional>

namespace sqlemu::tds {

// Nothing once the client is authenticated; else the message that refuses the login.
std::optional<Message> refuseIntegratedLogin(const LoginRequest& request);

} // namespace sqlemu::tds

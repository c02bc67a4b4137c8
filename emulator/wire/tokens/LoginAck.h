// LOGINACK (0xAD): the login accepted, with the TDS version and the server's program and build.
#pragma once

#include "emulator/Session.h"
#include "emulator/wire/TokenWriter.h"

namespace sqlemu::tds {

void writeLoginAck(TokenWriter& w, ServerVersion server);

} // namespace sqlemu::tds

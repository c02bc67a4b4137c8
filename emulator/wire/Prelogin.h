// PRELOGIN (packet type 18): what the client offers before its login, and the server's answer.
// A TDS 7.0 client sends none; its LOGIN7 comes first. When encryption is agreed, PRELOGIN packets
// then carry the TLS handshake (wire/Tls.h).
#pragma once

#include "emulator/Session.h"

#include <cstdint>
#include <vector>

namespace sqlemu::tds {

// The ENCRYPTION option's values.
inline constexpr uint8_t kEncryptOff = 0;    // available, but only the login is to be encrypted
inline constexpr uint8_t kEncryptOn = 1;     // the whole session
inline constexpr uint8_t kEncryptNotSup = 2; // not available
inline constexpr uint8_t kEncryptReq = 3;    // required

struct PreloginRequest {
    bool hasMars = false;
    uint8_t encryption = kEncryptNotSup;
};

// What the login then does: no TLS; TLS for the LOGIN7 alone, the session in the clear after it; TLS
// for the whole session; or no login in the clear (a client that offered none must take up TLS
// after all, or is refused).
enum class LoginEncryption { None, LoginOnly, WholeSession, Refused };

struct EncryptionAnswer {
    uint8_t value = kEncryptNotSup; // the reply's ENCRYPTION
    LoginEncryption login = LoginEncryption::None;
};

// The server's answer to the client's offer, as MS-TDS has it: a server that can encrypt answers OFF
// with OFF (the login encrypted), ON with ON, and NOT_SUP with NOT_SUP; one that forces encryption
// answers REQ to OFF, ON and NOT_SUP, and takes no login in the clear; one that cannot answers
// NOT_SUP.
EncryptionAnswer answerEncryption(uint8_t offer, bool serverCanEncrypt, bool serverForces);

PreloginRequest parsePrelogin(const std::vector<uint8_t>& payload);
std::vector<uint8_t> preloginReply(const PreloginRequest& request, ServerVersion version, uint32_t threadId,
                                   uint8_t encryption);

} // namespace sqlemu::tds

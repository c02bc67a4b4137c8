// Integrated logins: a LOGIN7 that asks for integrated security carries the client's first
// security token in its SSPI field; while the server's acceptor needs more, it answers with an SSPI
// token and the client with an SSPI message (packet type 17) holding its next one, until the
// security context is established.
#pragma once

#include "emulator/GssAcceptor.h"
#include "emulator/wire/Login7.h"
#include "emulator/wire/Packet.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sqlemu::tds {

// The two directions of a leg, as the connection carries them.
struct SspiLegs {
    // Sends a reply holding the server's token alone.
    std::function<void(const std::vector<uint8_t>&)> send;
    // The client's next message; nothing once it went away.
    std::function<std::optional<MessageAssembler::Message>()> receive;
};

struct IntegratedLogin {
    // The authenticated account as DOMAIN\name; nothing when no account was authenticated.
    std::optional<std::string> account;
    // The acceptor's last token (mutual authentication), to go ahead of the LOGINACK; may be empty.
    std::vector<uint8_t> lastToken;
};

// Without an acceptor (no keytab) no account is ever authenticated. A token the acceptor refuses
// goes to the server's error log, standard error, as 17806 naming the client.
IntegratedLogin acceptIntegratedLogin(const LoginRequest& request, const GssAcceptor* acceptor,
                                      const SspiLegs& legs, const std::string& client);

// The Windows account of a principal name@REALM: the realm's first label is the domain.
std::string windowsAccountName(const std::string& principal);

// The address of a socket's peer, as the error log names a client.
std::string clientAddress(int fd);

} // namespace sqlemu::tds

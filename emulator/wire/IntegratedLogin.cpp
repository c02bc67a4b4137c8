#include "emulator/wire/IntegratedLogin.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>

namespace sqlemu::tds {

namespace {

// Legs a Kerberos or SPNEGO exchange could need, with room to spare.
constexpr int kMaxLegs = 8;

// The SSPI status SQL Server's log would give: an unreadable token, or a refused logon.
uint32_t sspiErrorCode(uint32_t major) {
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_MECH:
    case GSS_S_DEFECTIVE_CREDENTIAL:
        return 0x80090308; // SEC_E_INVALID_TOKEN
    default:
        return 0x8009030C; // SEC_E_LOGON_DENIED
    }
}

void logHandshakeFailure(const GssError& e, const std::string& client) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", sspiErrorCode(e.majorStatus()));
    std::string line =
        std::string("Error: 17806, Severity: 20, State: 2. SSPI handshake failed with error code ") + code +
        " while establishing a connection with integrated security; the connection has been "
        "closed. Reason: " +
        e.what() + " [CLIENT: " + client + "]\n";
    std::cerr << line << std::flush;
}

} // namespace

IntegratedLogin acceptIntegratedLogin(const LoginRequest& request, const GssAcceptor* acceptor,
                                      const SspiLegs& legs, const std::string& client) {
    IntegratedLogin result;
    if (acceptor == nullptr) {
        return result;
    }
    try {
        GssAcceptor::Context context = acceptor->begin();
        std::vector<uint8_t> token = request.sspi;
        for (int leg = 0;; ++leg) {
            std::vector<uint8_t> reply = context.step(token);
            if (context.established()) {
                result.account = windowsAccountName(context.principal());
                result.lastToken = std::move(reply);
                return result;
            }
            if (leg + 1 >= kMaxLegs) {
                throw ProtocolError("too many SSPI legs");
            }
            legs.send(reply);
            std::optional<MessageAssembler::Message> next = legs.receive();
            if (!next) {
                return result;
            }
            if (next->type != kSspi) {
                throw ProtocolError("an SSPI message was expected");
            }
            token = std::move(next->payload);
        }
    } catch (const GssError& e) {
        logHandshakeFailure(e, client);
    }
    return result;
}

std::string windowsAccountName(const std::string& principal) {
    size_t at = principal.rfind('@');
    if (at == std::string::npos) {
        return principal;
    }
    std::string realm = principal.substr(at + 1);
    return realm.substr(0, realm.find('.')) + "\\" + principal.substr(0, at);
}

std::string clientAddress(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        if (peer.ss_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
        } else if (peer.ss_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
        }
    }
    return text;
}

} // namespace sqlemu::tds

#include "emulator/wire/Sspi.h"

#include "emulator/Messages.h"

namespace sqlemu::tds {

std::optional<Message> refuseIntegratedLogin(const LoginRequest& request) {
    (void)request;
    return msg::untrustedLogin();
}

} // namespace sqlemu::tds

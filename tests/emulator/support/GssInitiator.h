// The client's side of an integrated login, for tests that send its tokens themselves: a GSSAPI
// initiator (MIT krb5) with the process's Kerberos ticket, asking for mutual authentication as
// FreeTDS does, with the raw Kerberos mechanism or SPNEGO around it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sqlemu::testing {

class GssInitiator {
public:
    enum class Mechanism { Kerberos, Spnego };

    // servicePrincipal as FreeTDS names it: "MSSQLSvc/127.0.0.1:1433", in the default realm.
    GssInitiator(const std::string& servicePrincipal, Mechanism mechanism);
    ~GssInitiator();
    GssInitiator(const GssInitiator&) = delete;
    GssInitiator& operator=(const GssInitiator&) = delete;

    // The next token to send, given the server's last one (none at first); empty once there is
    // nothing more to send. Throws GssError.
    std::vector<uint8_t> step(const std::vector<uint8_t>& serverToken = {});
    // True once the server's own token has proved the server (mutual authentication).
    bool established() const { return established_; }

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    bool established_ = false;
};

} // namespace sqlemu::testing

#include "ops/KerberosTicket.h"

#include "ops/DatabaseError.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <string>

namespace ops {

namespace {

class Credential {
public:
    Credential() = default;
    ~Credential() {
        OM_uint32 minor = 0;
        if (handle_ != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &handle_);
    }
    Credential(const Credential&) = delete;
    Credential& operator=(const Credential&) = delete;
    gss_cred_id_t* out() { return &handle_; }

private:
    gss_cred_id_t handle_ = GSS_C_NO_CREDENTIAL;
};

// The library's own words for a status, every part of them.
std::string statusText(OM_uint32 code, int type) {
    std::string text;
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc part{0, nullptr};
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &more, &part)))
            break;
        text.append(text.empty() ? "" : "; ").append(static_cast<const char*>(part.value), part.length);
        gss_release_buffer(&minor, &part);
    } while (more != 0);
    return text;
}

constexpr const char* kNoContext = "Cannot generate SSPI context: ";

} // namespace

void RequireKerberosTicket() {
    gss_OID_set_desc kerberos{1, const_cast<gss_OID>(gss_mech_krb5)};
    Credential credential;
    OM_uint32 minor = 0;
    OM_uint32 lifetime = 0;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kerberos,
                                             GSS_C_INITIATE, credential.out(), nullptr, &lifetime);
    if (GSS_ERROR(major)) {
        std::string reason =
            minor != 0 ? statusText(minor, GSS_C_MECH_CODE) : statusText(major, GSS_C_GSS_CODE);
        throw DatabaseError(kNoContext +
                            std::string("conectarea cu contul Windows are nevoie de un tichet Kerberos (") +
                            reason + "). Obtineti unul cu kinit.");
    }
    if (lifetime == 0)
        throw DatabaseError(
            kNoContext + std::string("tichetul Kerberos al conectarii cu contul Windows a expirat. Obtineti "
                                     "unul nou cu kinit."));
}

} // namespace ops

#include "tests/emulator/support/GssInitiator.h"

#include "emulator/GssAcceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace sqlemu::testing {

namespace {

// 1.3.6.1.5.5.2
gss_OID_desc spnegoMechanism{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

} // namespace

struct GssInitiator::Handles {
    gss_name_t target = GSS_C_NO_NAME;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_OID mechanism = GSS_C_NO_OID;

    Handles() = default;
    ~Handles() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        }
        if (target != GSS_C_NO_NAME) {
            gss_release_name(&minor, &target);
        }
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
};

GssInitiator::GssInitiator(const std::string& servicePrincipal, Mechanism mechanism)
    : handles_(std::make_unique<Handles>()) {
    handles_->mechanism =
        mechanism == Mechanism::Spnego ? &spnegoMechanism : const_cast<gss_OID>(gss_mech_krb5);
    gss_buffer_desc name{servicePrincipal.size(), const_cast<char*>(servicePrincipal.data())};
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_import_name(&minor, &name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &handles_->target);
    if (GSS_ERROR(major)) {
        throw GssError("gss_import_name", major, minor);
    }
}

GssInitiator::~GssInitiator() = default;

std::vector<uint8_t> GssInitiator::step(const std::vector<uint8_t>& serverToken) {
    gss_buffer_desc input{serverToken.size(), const_cast<uint8_t*>(serverToken.data())};
    gss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &handles_->context, handles_->target, handles_->mechanism,
        GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
        serverToken.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        throw GssError("gss_init_sec_context", major, minor);
    }
    established_ = major == GSS_S_COMPLETE;
    const auto* bytes = static_cast<const uint8_t*>(output.value);
    std::vector<uint8_t> token(bytes, bytes + output.length);
    gss_release_buffer(&minor, &output);
    return token;
}

} // namespace sqlemu::testing

#include "emulator/GssAcceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

namespace sqlemu {

namespace {

// A buffer the library filled, released with it.
struct Buffer {
    gss_buffer_desc desc{0, nullptr};
    Buffer() = default;
    ~Buffer() {
        OM_uint32 minor = 0;
        gss_release_buffer(&minor, &desc);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string text() const { return std::string(static_cast<const char*>(desc.value), desc.length); }
};

struct Name {
    gss_name_t handle = GSS_C_NO_NAME;
    Name() = default;
    ~Name() {
        OM_uint32 minor = 0;
        if (handle != GSS_C_NO_NAME) {
            gss_release_name(&minor, &handle);
        }
    }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
};

std::string statusText(OM_uint32 code, int type) {
    std::string text;
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        Buffer part;
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &more, &part.desc))) {
            break;
        }
        text += (text.empty() ? "" : "; ") + part.text();
    } while (more != 0);
    return text;
}

std::string errorText(const std::string& call, uint32_t major, uint32_t minor) {
    std::string text = call + ": " + statusText(major, GSS_C_GSS_CODE);
    if (minor != 0) {
        text += " (" + statusText(minor, GSS_C_MECH_CODE) + ")";
    }
    return text;
}

} // namespace

GssError::GssError(const std::string& call, uint32_t major, uint32_t minor)
    : std::runtime_error(errorText(call, major, minor)), major_(major), minor_(minor) {}

struct GssAcceptor::Context::State {
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    bool established = false;
    std::string principal;

    State() = default;
    ~State() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        }
        if (credential != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&minor, &credential);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

GssAcceptor::GssAcceptor(std::filesystem::path keytab, std::filesystem::path replayCache)
    : keytab_(keytab.string()), replayCache_(replayCache.empty() ? "" : "file2:" + replayCache.string()) {}

GssAcceptor::Context GssAcceptor::begin() const {
    auto state = std::make_unique<Context::State>();
    gss_key_value_element_desc elements[] = {{"keytab", keytab_.c_str()}, {"rcache", replayCache_.c_str()}};
    gss_key_value_set_desc store{replayCache_.empty() ? 1u : 2u, elements};
    OM_uint32 minor = 0;
    // No name: any key of the keytab may be asked for. Every mechanism the library has: Kerberos
    // and SPNEGO around it.
    OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                            GSS_C_ACCEPT, &store, &state->credential, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        throw GssError("gss_acquire_cred_from", major, minor);
    }
    return Context(std::move(state));
}

GssAcceptor::Context::Context(std::unique_ptr<State> state) : state_(std::move(state)) {}
GssAcceptor::Context::Context(Context&&) noexcept = default;
GssAcceptor::Context& GssAcceptor::Context::operator=(Context&&) noexcept = default;
GssAcceptor::Context::~Context() = default;

std::vector<uint8_t> GssAcceptor::Context::step(const std::vector<uint8_t>& token) {
    gss_buffer_desc input{token.size(), const_cast<uint8_t*>(token.data())};
    Buffer output;
    Name source;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_accept_sec_context(&minor, &state_->context, state_->credential, &input,
                                             GSS_C_NO_CHANNEL_BINDINGS, &source.handle, nullptr, &output.desc,
                                             nullptr, nullptr, nullptr);
    // An error token the library may offer is not sent: the client learns of a refusal from the
    // login's error alone, as from SQL Server.
    if (GSS_ERROR(major)) {
        throw GssError("gss_accept_sec_context", major, minor);
    }
    const auto* bytes = static_cast<const uint8_t*>(output.desc.value);
    std::vector<uint8_t> reply(bytes, bytes + output.desc.length);
    if (major == GSS_S_COMPLETE) {
        Buffer shown;
        major = gss_display_name(&minor, source.handle, &shown.desc, nullptr);
        if (GSS_ERROR(major)) {
            throw GssError("gss_display_name", major, minor);
        }
        state_->principal = shown.text();
        state_->established = true;
    }
    return reply;
}

bool GssAcceptor::Context::established() const {
    return state_->established;
}

const std::string& GssAcceptor::Context::principal() const {
    return state_->principal;
}

} // namespace sqlemu

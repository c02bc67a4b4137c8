// The server's side of an integrated login: a GSSAPI acceptor (the system's MIT krb5) over the
// server's keytab, one security context per login. It takes a raw Kerberos token and SPNEGO alike,
// and keeps the authenticators it has seen in a replay cache of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sqlemu {

// A GSSAPI call that failed: the library's major and minor status and their texts.
class GssError : public std::runtime_error {
public:
    GssError(const std::string& call, uint32_t major, uint32_t minor);
    uint32_t majorStatus() const { return major_; }
    uint32_t minorStatus() const { return minor_; }

private:
    uint32_t major_;
    uint32_t minor_;
};

class GssAcceptor {
public:
    // replayCache empty: the library's default place.
    GssAcceptor(std::filesystem::path keytab, std::filesystem::path replayCache);

    // One login's security context.
    class Context {
    public:
        Context(Context&&) noexcept;
        Context& operator=(Context&&) noexcept;
        ~Context();

        // Takes the client's next token and gives the one to send back (empty when there is none).
        // Throws GssError when the token is refused.
        std::vector<uint8_t> step(const std::vector<uint8_t>& token);
        bool established() const;
        // The authenticated principal, name@REALM, once established.
        const std::string& principal() const;

    private:
        friend class GssAcceptor;
        struct State;
        explicit Context(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };

    // Reads the keytab afresh, so that keys added while the server runs are used; throws GssError.
    Context begin() const;

private:
    std::string keytab_;
    std::string replayCache_;
};

} // namespace sqlemu

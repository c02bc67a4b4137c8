// TLS as SQL Server carries it inside TDS: the handshake travels in PRELOGIN packets, then TLS records
// carry the TDS packets, for the login alone or for the whole session. OpenSSL over memory buffers,
// so that the connection decides which bytes go where.
#pragma once

#include "emulator/Session.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct bio_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

namespace sqlemu::tls {

// Frees each OpenSSL object as its own kind.
struct OpenSslFree {
    void operator()(bio_st* p) const;
    void operator()(x509_st* p) const;
    void operator()(evp_pkey_st* p) const;
    void operator()(ssl_ctx_st* p) const;
    void operator()(ssl_st* p) const;
};
template <class T> using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// A failure of OpenSSL's, with the codes and texts its error queue held.
class TlsError : public std::runtime_error {
public:
    explicit TlsError(const std::string& what);
};

// The server's certificate and its private key.
class Credentials {
public:
    // PEM files (both may be one file); throws TlsError naming the file and OpenSSL's reason.
    static std::shared_ptr<const Credentials> load(const std::filesystem::path& certificate,
                                                   const std::filesystem::path& key);
    // This process's self-signed certificate for SSL_Self_Signed_Fallback, the name SQL Server gives
    // the one it makes when none is installed: made at the first call, kept in memory.
    static std::shared_ptr<const Credentials> selfSigned();

    Credentials(OpenSslPtr<x509_st> certificate, OpenSslPtr<evp_pkey_st> key)
        : certificate_(std::move(certificate)), key_(std::move(key)) {}

    std::string certificatePem() const;
    // Writes key and certificate to a new file that only its owner may read; throws TlsError when
    // the file exists or cannot be written.
    void save(const std::filesystem::path& file) const;

    x509_st* certificate() const { return certificate_.get(); }
    evp_pkey_st* key() const { return key_.get(); }

private:
    OpenSslPtr<x509_st> certificate_;
    OpenSslPtr<evp_pkey_st> key_;
};

// The TLS a server offers: 2000 and 2005 that of the Windows of their day, TLS 1.0 and its RSA key
// exchange; 2012 and later TLS 1.2.
class ServerContext {
public:
    ServerContext(const Credentials& credentials, ServerVersion version);
    ssl_ctx_st* get() const { return context_.get(); }

private:
    OpenSslPtr<ssl_ctx_st> context_;
};

// One connection's TLS, server side.
class ServerSession {
public:
    enum class Step { MoreToCome, Done, Failed };

    explicit ServerSession(const ServerContext& context);

    // Takes the client's handshake bytes and answers them. What is to go back to the client waits in
    // takeOutput() in every case, the alert that ends a failed handshake too.
    Step handshake(const std::vector<uint8_t>& fromClient);
    // Why the handshake failed.
    const std::string& failure() const { return failure_; }

    // After the handshake: the records that carry plaintext.
    std::vector<uint8_t> seal(const uint8_t* plaintext, size_t size);
    // The plaintext of the records received; a record cut short waits for its rest. Throws TlsError on
    // a record that is not the peer's.
    std::vector<uint8_t> open(const uint8_t* records, size_t size);
    // True once the client has closed its side with close_notify.
    bool closedByPeer() const { return closedByPeer_; }

    std::vector<uint8_t> takeOutput();

private:
    OpenSslPtr<ssl_st> ssl_;
    std::string failure_;
    bool closedByPeer_ = false;
};

// What one emulated server does about encryption: whether it can (it has, or may make, a certificate),
// whether it forces it, and the TLS it then speaks.
class ServerEncryption {
public:
    // An empty certificate path: a self-signed certificate, made at the first use, where the version
    // makes one (2005 and later); a 2000 without a certificate does not encrypt.
    ServerEncryption(ServerVersion version, std::filesystem::path certificate, std::filesystem::path key,
                     bool forced);

    // Reads the given certificate and key; throws TlsError (or std::runtime_error for a setting the
    // version cannot have) so that the server does not start without them.
    void prepare();

    bool available() const;
    bool forced() const { return forced_; }
    // The context, made on first use; throws TlsError when it cannot be.
    std::shared_ptr<const ServerContext> context();
    // The certificate clients are shown, in PEM: what a client needs to trust this server.
    std::string certificatePem();

private:
    std::shared_ptr<const Credentials> credentialsLocked();

    ServerVersion version_;
    std::filesystem::path certificateFile_;
    std::filesystem::path keyFile_;
    bool forced_;
    std::mutex mutex_;
    std::shared_ptr<const Credentials> credentials_;
    std::shared_ptr<const ServerContext> context_;
};

} // namespace sqlemu::tls

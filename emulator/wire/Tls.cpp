#include "emulator/wire/Tls.h"

#include "emulator/Product.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace sqlemu::tls {

void OpenSslFree::operator()(bio_st* p) const {
    BIO_free(p);
}
void OpenSslFree::operator()(x509_st* p) const {
    X509_free(p);
}
void OpenSslFree::operator()(evp_pkey_st* p) const {
    EVP_PKEY_free(p);
}
void OpenSslFree::operator()(ssl_ctx_st* p) const {
    SSL_CTX_free(p);
}
void OpenSslFree::operator()(ssl_st* p) const {
    SSL_free(p);
}

TlsError::TlsError(const std::string& what) : std::runtime_error(what) {}

namespace {

// Empties this thread's OpenSSL error queue into one text: "error:0A00010B:SSL routines::wrong
// version number; ...".
std::string openSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text.empty() ? "OpenSSL gave no reason" : text;
}

[[noreturn]] void fail(const std::string& what) {
    throw TlsError(what + ": " + openSslErrors());
}

// A key file with a passphrase is refused instead of asking for one on the terminal.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

OpenSslPtr<bio_st> openForReading(const std::filesystem::path& file, const char* what) {
    OpenSslPtr<bio_st> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        fail(std::string("cannot read the ") + what + " " + file.string());
    }
    return bio;
}

std::string pemOf(const std::function<int(bio_st*)>& write) {
    OpenSslPtr<bio_st> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        fail("cannot write PEM");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

OpenSslPtr<evp_pkey_st> loadKey(const std::filesystem::path& file) {
    OpenSslPtr<bio_st> bio = openForReading(file, "private key");
    OpenSslPtr<evp_pkey_st> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        fail("no private key without a passphrase in " + file.string());
    }
    return key;
}

OpenSslPtr<x509_st> loadCertificate(const std::filesystem::path& file) {
    OpenSslPtr<bio_st> bio = openForReading(file, "certificate");
    OpenSslPtr<x509_st> certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!certificate) {
        fail("no certificate in " + file.string());
    }
    return certificate;
}

std::shared_ptr<const Credentials> makeSelfSigned() {
    OpenSslPtr<evp_pkey_st> key(EVP_RSA_gen(2048));
    OpenSslPtr<x509_st> certificate(X509_new());
    if (!key || !certificate) {
        fail("cannot make the server's key");
    }
    X509* c = certificate.get();
    uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        fail("cannot draw a certificate serial number");
    }
    X509_NAME* name = X509_get_subject_name(c);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, c, c, nullptr, nullptr, 0);
    bool made = X509_set_version(c, X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), (serial >> 1) | 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(c), -24L * 60 * 60) != nullptr &&
                X509_time_adj_ex(X509_getm_notAfter(c), 20 * 365, 0, nullptr) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("SSL_Self_Signed_Fallback"),
                                           -1, -1, 0) == 1 &&
                X509_set_issuer_name(c, name) == 1 && X509_set_pubkey(c, key.get()) == 1;
    if (made) {
        X509_EXTENSION* serverAuth =
            X509V3_EXT_conf_nid(nullptr, &extensions, NID_ext_key_usage, "serverAuth");
        made = serverAuth != nullptr && X509_add_ext(c, serverAuth, -1) == 1;
        X509_EXTENSION_free(serverAuth);
    }
    if (!made || X509_sign(c, key.get(), EVP_sha256()) <= 0) {
        fail("cannot make the server's self-signed certificate");
    }
    return std::make_shared<const Credentials>(std::move(certificate), std::move(key));
}

} // namespace

std::shared_ptr<const Credentials> Credentials::load(const std::filesystem::path& certificateFile,
                                                     const std::filesystem::path& keyFile) {
    ERR_clear_error();
    OpenSslPtr<x509_st> certificate = loadCertificate(certificateFile);
    OpenSslPtr<evp_pkey_st> key = loadKey(keyFile);
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        fail("the key in " + keyFile.string() + " is not the one of the certificate in " +
             certificateFile.string());
    }
    return std::make_shared<const Credentials>(std::move(certificate), std::move(key));
}

std::shared_ptr<const Credentials> Credentials::selfSigned() {
    static std::mutex mutex;
    static std::shared_ptr<const Credentials> made;
    std::lock_guard lock(mutex);
    if (!made) {
        ERR_clear_error();
        made = makeSelfSigned();
    }
    return made;
}

std::string Credentials::certificatePem() const {
    ERR_clear_error();
    return pemOf([&](bio_st* bio) { return PEM_write_bio_X509(bio, certificate_.get()); });
}

void Credentials::save(const std::filesystem::path& file) const {
    ERR_clear_error();
    std::string text =
        pemOf([&](bio_st* bio) {
            return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }) +
        certificatePem();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw TlsError("cannot create " + file.string() + ": " + std::strerror(errno));
    }
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(file.c_str());
            throw TlsError("cannot write " + file.string() + ": " + std::strerror(error));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(file.c_str());
        throw TlsError("cannot write " + file.string() + ": " + std::strerror(error));
    }
}

ServerContext::ServerContext(const Credentials& credentials, ServerVersion version) {
    ERR_clear_error();
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_) {
        fail("cannot make a TLS context");
    }
    SSL_CTX* c = context_.get();
    // One full handshake per login, as the emulated servers' clients expect: nothing to resume, no
    // renegotiation in the middle of a session.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    bool set = true;
    if (product(version).tlsVersion == TLS1_2_VERSION) {
        set = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) == 1;
    } else {
        // TLS 1.0 alone, with RSA key exchange and AES-CBC with SHA-1, as the Windows of 2000's and
        // 2005's day offered it (its RC4 and 3DES suites are no longer in Debian's OpenSSL). OpenSSL
        // speaks TLS 1.0 only at its lowest security level.
        SSL_CTX_set_security_level(c, 0);
        set = SSL_CTX_set_min_proto_version(c, TLS1_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(c, "AES128-SHA:AES256-SHA") == 1;
    }
    if (!set) {
        fail("cannot set the TLS versions and cipher suites");
    }
    if (SSL_CTX_use_certificate(c, credentials.certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(c, credentials.key()) != 1 || SSL_CTX_check_private_key(c) != 1) {
        fail("cannot use the server's certificate");
    }
}

ServerSession::ServerSession(const ServerContext& context) {
    ERR_clear_error();
    ssl_.reset(SSL_new(context.get()));
    if (!ssl_) {
        fail("cannot start a TLS session");
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        fail("cannot start a TLS session");
    }
    SSL_set_bio(ssl_.get(), in, out); // the session owns both from here
    SSL_set_accept_state(ssl_.get());
}

namespace {

void feed(SSL* ssl, const uint8_t* bytes, size_t size) {
    if (size > 0 && BIO_write(SSL_get_rbio(ssl), bytes, static_cast<int>(size)) != static_cast<int>(size)) {
        fail("cannot buffer TLS bytes");
    }
}

} // namespace

ServerSession::Step ServerSession::handshake(const std::vector<uint8_t>& fromClient) {
    ERR_clear_error();
    feed(ssl_.get(), fromClient.data(), fromClient.size());
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
        return Step::Done;
    }
    if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
        return Step::MoreToCome;
    }
    failure_ = openSslErrors();
    return Step::Failed;
}

std::vector<uint8_t> ServerSession::seal(const uint8_t* plaintext, size_t size) {
    ERR_clear_error();
    if (size > 0 && SSL_write(ssl_.get(), plaintext, static_cast<int>(size)) != static_cast<int>(size)) {
        fail("cannot encrypt a TLS record");
    }
    return takeOutput();
}

std::vector<uint8_t> ServerSession::open(const uint8_t* records, size_t size) {
    ERR_clear_error();
    feed(ssl_.get(), records, size);
    std::vector<uint8_t> plaintext;
    uint8_t buffer[16 * 1024];
    for (;;) {
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n > 0) {
            plaintext.insert(plaintext.end(), buffer, buffer + n);
            continue;
        }
        int error = SSL_get_error(ssl_.get(), n);
        if (error == SSL_ERROR_WANT_READ) {
            break;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            closedByPeer_ = true;
            break;
        }
        fail("cannot read a TLS record");
    }
    return plaintext;
}

std::vector<uint8_t> ServerSession::takeOutput() {
    BIO* out = SSL_get_wbio(ssl_.get());
    std::vector<uint8_t> bytes(BIO_ctrl_pending(out));
    if (!bytes.empty() &&
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
        fail("cannot take TLS output");
    }
    return bytes;
}

ServerEncryption::ServerEncryption(ServerVersion version, std::filesystem::path certificate,
                                   std::filesystem::path key, bool forced)
    : version_(version), certificateFile_(std::move(certificate)), keyFile_(std::move(key)), forced_(forced) {
}

void ServerEncryption::prepare() {
    std::lock_guard lock(mutex_);
    if (certificateFile_.empty() != keyFile_.empty()) {
        throw std::runtime_error("a certificate needs its private key, and a key its certificate");
    }
    if (forced_ && !available()) {
        throw std::runtime_error("SQL Server 2000 forces encryption only with a certificate of its own");
    }
    if (!certificateFile_.empty()) {
        credentials_ = Credentials::load(certificateFile_, keyFile_);
        context_ = std::make_shared<const ServerContext>(*credentials_, version_);
    }
}

bool ServerEncryption::available() const {
    return !certificateFile_.empty() || version_ != ServerVersion::V2000;
}

std::shared_ptr<const Credentials> ServerEncryption::credentialsLocked() {
    if (!credentials_) {
        credentials_ = certificateFile_.empty() ? Credentials::selfSigned()
                                                : Credentials::load(certificateFile_, keyFile_);
    }
    return credentials_;
}

std::shared_ptr<const ServerContext> ServerEncryption::context() {
    std::lock_guard lock(mutex_);
    if (!context_) {
        context_ = std::make_shared<const ServerContext>(*credentialsLocked(), version_);
    }
    return context_;
}

std::string ServerEncryption::certificatePem() {
    std::lock_guard lock(mutex_);
    return available() ? credentialsLocked()->certificatePem() : std::string();
}

} // namespace sqlemu::tls

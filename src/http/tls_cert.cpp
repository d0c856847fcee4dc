#include "http/tls_cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/atomic_file.h"
#include "http/host_check.h"

namespace tui::http {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
    void operator()(STACK_OF(X509) * c) const { sk_X509_pop_free(c, X509_free); }
};

std::string opensslError(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

constexpr std::size_t maxPemSize = 1 << 20;

// OpenSSL's default asks for a passphrase on the terminal, which would block
// the I/O thread; an encrypted key fails to load instead.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

void addName(std::vector<std::string>& names, const ASN1_STRING* s) {
    if (!s) return;
    std::string name = normalName(std::string_view(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
    if (!name.empty() && name.find('\0') == std::string::npos) names.push_back(std::move(name));
}

// The subject alternative DNS names and the common names.
std::vector<std::string> certificateNames(X509* leaf) {
    std::vector<std::string> names;
    std::unique_ptr<GENERAL_NAMES, NamesFree> alt(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt.get(), i);
        if (g->type == GEN_DNS) addName(names, g->d.dNSName);
    }
    const X509_NAME* subject = X509_get_subject_name(leaf);
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
        addName(names, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    return names;
}

}  // namespace

struct CertificateCache::Pair {
    std::unique_ptr<X509, X509Free> leaf;
    std::unique_ptr<STACK_OF(X509), ChainFree> chain;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    Identity certId{};
    Identity keyId{};
    std::vector<std::string> names;
};

CertificateCache::CertificateCache(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

CertificateCache::~CertificateCache() = default;

Expected<void> CertificateCache::use(SSL* ssl) {
    auto certId = Identity::of(certFile_);
    auto keyId = Identity::of(keyFile_);
    if (!pair_ || !certId || !keyId || !(*certId == pair_->certId) || !(*keyId == pair_->keyId)) {
        // Changed, or not there (the read then names the error). Taken
        // before the read: a file replaced during it differs next time.
        auto loaded = load();
        if (!loaded) return std::unexpected(loaded.error());
        pair_ = std::move(*loaded);
        pair_->certId = certId.value_or(Identity{});
        pair_->keyId = keyId.value_or(Identity{});
    }
    if (SSL_use_cert_and_key(ssl, pair_->leaf.get(), pair_->key.get(), pair_->chain.get(), 1) != 1)
        return fail(opensslError("tls: certificate"));
    return {};
}

const std::vector<std::string>& CertificateCache::names() const {
    static const std::vector<std::string> none;
    return pair_ ? pair_->names : none;
}

Expected<std::unique_ptr<CertificateCache::Pair>> CertificateCache::load() const {
    auto certPem = readSmallFile(certFile_, maxPemSize);
    if (!certPem) return std::unexpected(certPem.error());
    auto keyPem = readSmallFile(keyFile_, maxPemSize);
    if (!keyPem) return std::unexpected(keyPem.error());

    auto p = std::make_unique<Pair>();
    std::unique_ptr<BIO, BioFree> certBio(
        BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    p->leaf.reset(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!p->leaf)
        return fail(opensslError("tls: failed to find any PEM data in certificate input"));
    p->chain.reset(sk_X509_new_null());
    if (!p->chain) return fail(opensslError("tls: chain"));
    for (;;) {
        std::unique_ptr<X509, X509Free> extra(
            PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
        if (!extra) break;
        if (sk_X509_push(p->chain.get(), extra.get()) == 0) return fail(opensslError("tls: chain"));
        extra.release();
    }
    ERR_clear_error();  // the loop ends on a "no start line" error

    std::unique_ptr<BIO, BioFree> keyBio(
        BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    p->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    // The key text lives only in this stack frame; wipe it before returning.
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (!p->key) return fail(opensslError("tls: failed to find any PEM data in key input"));
    if (X509_check_private_key(p->leaf.get(), p->key.get()) != 1)
        return fail(opensslError("tls: private key does not match public key"));
    p->names = certificateNames(p->leaf.get());
    return p;
}

namespace {

// TLS 1.2: ECDHE key exchange and AEAD ciphers only, in this order (the
// server's). TLS 1.3 keeps OpenSSL's suites.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Index of the per-connection slot for the certificate callback's error.
int certErrorIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

ServerTls::ServerTls(std::string certFile, std::string keyFile)
    : tls(boost::asio::ssl::context::tls_server),
      certificates(std::move(certFile), std::move(keyFile)) {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(ctx, tls12Ciphers);
    // Level 1 (80 bits) is what the appliance's RSA-1024 certificate
    // needs; pinned so that no other default refuses it.
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_cert_cb(ctx, &ServerTls::certCallback, this);
    // Small sessions: no read-ahead buffers kept while idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // Bounded, so that a flood of handshakes cannot grow it.
    SSL_CTX_sess_set_cache_size(ctx, 128);
}

void ServerTls::reportErrorsTo(SSL* ssl, std::string* slot) {
    SSL_set_ex_data(ssl, certErrorIndex(), slot);
}

int ServerTls::certCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<ServerTls*>(arg);
    auto r = self->certificates.use(ssl);
    if (r) return 1;
    if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, certErrorIndex())))
        *slot = r.error().text();
    // 0 fails the handshake with an internal-error alert.
    return 0;
}

}  // namespace tui::http

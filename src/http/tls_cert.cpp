#include "http/tls_cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/atomic_file.h"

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

}  // namespace

struct CertificateCache::Pair {
    std::unique_ptr<X509, X509Free> leaf;
    std::unique_ptr<STACK_OF(X509), ChainFree> chain;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    Identity certId{};
    Identity keyId{};
};

bool CertificateCache::Identity::operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

CertificateCache::CertificateCache(std::string certFile, std::string keyFile)
    : certFile(std::move(certFile)), keyFile(std::move(keyFile)) {}

CertificateCache::~CertificateCache() = default;

std::optional<CertificateCache::Identity> CertificateCache::identityOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Expected<void> CertificateCache::use(SSL* ssl) {
    auto certId = identityOf(certFile);
    auto keyId = identityOf(keyFile);
    if (!pair || !certId || !keyId || !(*certId == pair->certId) || !(*keyId == pair->keyId)) {
        // Changed, or not there (the read then names the error). Taken
        // before the read: a file replaced during it differs next time.
        auto loaded = load();
        if (!loaded) return std::unexpected(loaded.error());
        pair = std::move(*loaded);
        pair->certId = certId.value_or(Identity{});
        pair->keyId = keyId.value_or(Identity{});
    }
    if (SSL_use_cert_and_key(ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) != 1)
        return fail(opensslError("tls: certificate"));
    return {};
}

Expected<std::unique_ptr<CertificateCache::Pair>> CertificateCache::load() const {
    auto certPem = readSmallFile(certFile, maxPemSize);
    if (!certPem) return std::unexpected(certPem.error());
    auto keyPem = readSmallFile(keyFile, maxPemSize);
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
    return p;
}

}  // namespace tui::http

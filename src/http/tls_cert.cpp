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

Expected<void> useCertificateFiles(SSL* ssl, const std::string& certFile,
                                   const std::string& keyFile) {
    auto certPem = readSmallFile(certFile, maxPemSize);
    if (!certPem) return std::unexpected(certPem.error());
    auto keyPem = readSmallFile(keyFile, maxPemSize);
    if (!keyPem) return std::unexpected(keyPem.error());

    std::unique_ptr<BIO, BioFree> certBio(
        BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    std::unique_ptr<X509, X509Free> leaf(
        PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!leaf) return fail(opensslError("tls: failed to find any PEM data in certificate input"));
    if (SSL_use_certificate(ssl, leaf.get()) != 1) return fail(opensslError("tls: certificate"));
    SSL_clear_chain_certs(ssl);
    for (;;) {
        std::unique_ptr<X509, X509Free> extra(
            PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
        if (!extra) break;
        if (SSL_add1_chain_cert(ssl, extra.get()) != 1) return fail(opensslError("tls: chain"));
    }
    ERR_clear_error();  // the loop ends on a "no start line" error

    std::unique_ptr<BIO, BioFree> keyBio(
        BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    // The key text lives only in this stack frame; wipe it before returning.
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (!key) return fail(opensslError("tls: failed to find any PEM data in key input"));
    if (SSL_use_PrivateKey(ssl, key.get()) != 1)
        return fail(opensslError("tls: private key does not match public key"));
    if (SSL_check_private_key(ssl) != 1)
        return fail(opensslError("tls: private key does not match public key"));
    return {};
}

}  // namespace tui::http

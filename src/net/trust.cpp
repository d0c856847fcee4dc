#include "net/trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace tui::net {

namespace {

constexpr const char* bundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/tls/cacert.pem",             // OpenELEC
    "/etc/ssl/cert.pem",                   // Alpine, some NAS systems
};
constexpr const char* bundleDir = "/etc/ssl/certs";

bool isFile(const char* p) {
    struct stat st {};
    return ::stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const char* p) {
    struct stat st {};
    return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Expected<void> loadTrustedCAs(SSL_CTX* ctx) {
    // An explicit choice of the operator is taken as it is, or not at all.
    const char* envFile = std::getenv("SSL_CERT_FILE");
    const char* envDir = std::getenv("SSL_CERT_DIR");
    bool any = false;
    if (envFile && *envFile && isFile(envFile)) {
        if (SSL_CTX_load_verify_locations(ctx, envFile, nullptr) != 1)
            return fail(std::string("tls: cannot load CA certificates from ") + envFile);
        any = true;
    }
    if (envDir && *envDir && isDir(envDir)) {
        if (SSL_CTX_load_verify_locations(ctx, nullptr, envDir) != 1)
            return fail(std::string("tls: cannot load CA certificates from ") + envDir);
        any = true;
    }
    if (any) return {};
    for (const char* f : bundleFiles) {
        if (!isFile(f)) continue;
        if (SSL_CTX_load_verify_locations(ctx, f, nullptr) != 1)
            return fail(std::string("tls: cannot load CA certificates from ") + f);
        return {};
    }
    if (isDir(bundleDir) && SSL_CTX_load_verify_locations(ctx, nullptr, bundleDir) == 1) return {};
    return loadBuiltinCAs(ctx);
}

Expected<void> loadBuiltinCAs(SSL_CTX* ctx) {
    const std::string_view pem = builtinCABundle();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX))),
        BIO_free);
    auto freeInfos = [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); };
    std::unique_ptr<STACK_OF(X509_INFO), decltype(freeInfos)> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr, freeInfos);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
        if (cert && X509_STORE_add_cert(store, cert) == 1) ++added;
    }
    if (added > 0) return {};
    return fail(
        "tls: no CA certificates found (SSL_CERT_FILE, SSL_CERT_DIR, "
        "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
        "/etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, /etc/ssl/cert.pem, "
        "/etc/ssl/certs, compiled-in bundle)");
}

}  // namespace tui::net

// The CA bundle compiled in as outbound TLS's last resort: every certificate
// in it loads, and it holds the roots that the release hosts' chains end at.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>

#include "net/trust.h"

namespace tui::net {
namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(BuiltinCABundle, EveryCertificateLoads) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    ASSERT_TRUE(ctx);
    auto r = loadBuiltinCAs(ctx.get());
    ASSERT_TRUE(r) << r.error().text();

    std::set<std::string> names;
    auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (!cert) continue;
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        names.insert(cn);
    }
    const std::size_t inBundle = count(builtinCABundle(), "-----BEGIN CERTIFICATE-----");
    EXPECT_GT(inBundle, 100u);
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), inBundle);
    // GitHub's API and download hosts (Sectigo), and Let's Encrypt's.
    EXPECT_TRUE(names.count("USERTrust ECC Certification Authority"));
    EXPECT_TRUE(names.count("USERTrust RSA Certification Authority"));
    EXPECT_TRUE(names.count("ISRG Root X1"));
}

}  // namespace
}  // namespace tui::net

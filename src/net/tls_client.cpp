/*
 * Sets up the certificate checks of outbound TLS and words its failures. A context goes through
 * `prepareClientContext` first, then `expectPeer` runs on a stream's SSL before the handshake, and
 * `tlsErrorText` serves after a failed one.
 */
#include "net/tls_client.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdio>

#include "net/trust.h"

namespace tui::net {

namespace asio = boost::asio;

Expected<void> prepareClientContext(asio::ssl::context& ctx) {
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (auto r = loadTrustedCAs(ctx.native_handle()); !r) return r;
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return {};
}

Expected<void> expectPeer(SSL* s, const std::string& host) {
    boost::system::error_code notAddress;
    asio::ip::make_address(host, notAddress);
    // No parse error means that `host` is an IP address. It is then matched against the
    // certificate's address entries, and no SNI is sent, because SNI carries DNS names only.
    if (!notAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
        return {};
    }
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s, host.c_str()) != 1) return fail("tls: cannot set the host name");
    return {};
}

std::string tlsErrorText(SSL* ssl, const boost::system::error_code& ec) {
    if (ssl) {
        // The result stays X509_V_OK until a check fails, so a handshake that broke off before
        // verification falls through to the error code.
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK)
            return std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(v);
    }
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "tls: handshake failed (error %08lX)",
                      static_cast<unsigned long>(ec.value()));
        return buf;
    }
    return "tls: " + ec.message();
}

}  // namespace tui::net

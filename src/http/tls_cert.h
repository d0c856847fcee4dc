// The server's certificate chain and key, from their PEM files. The parsed
// pair is kept and put on each connection at its handshake; the files are
// read and parsed again only when either one's identity (device, inode, size,
// modification and change times) differs from the last good read, so a
// replaced certificate is served from the next handshake on, and a broken one
// fails only the handshakes that meet it (the last good pair is not served in
// its place). Each handshake costs two stats. Not thread-safe: one I/O thread.
//
// The DNS names the certificate is for (subject alternative names and the
// common name, lower case) are read with it, for the Host check.
//
// ServerTls is the server's context around it: TLS 1.2 and later, ECDHE with
// AEAD ciphers for 1.2 in the server's order, security level 1 (what the
// appliance's RSA-1024 certificate needs), no renegotiation, a small session
// cache, and the cache's pair put on each connection at its handshake.
#pragma once

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"

namespace tui::http {

class CertificateCache {
  public:
    CertificateCache(std::string certFile, std::string keyFile);
    ~CertificateCache();
    CertificateCache(const CertificateCache&) = delete;
    CertificateCache& operator=(const CertificateCache&) = delete;

    // Puts the chain (several certificates; the key must belong to the first)
    // and key on one connection.
    Expected<void> use(SSL* ssl);
    // The names of the last good read; none before one.
    const std::vector<std::string>& names() const;

  private:
    using Identity = FileIdentity;
    struct Pair;

    Expected<std::unique_ptr<Pair>> load() const;

    const std::string certFile_;
    const std::string keyFile_;
    std::unique_ptr<Pair> pair_;  // the last good read; null before one
};

class ServerTls {
  public:
    ServerTls(std::string certFile, std::string keyFile);
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    SSL_CTX* context() { return tls.native_handle(); }
    const std::vector<std::string>& names() const { return certificates.names(); }
    // Where a failed certificate lookup leaves its error for one connection
    // (the handshake itself only says "internal error"); the string must
    // outlive the handshake.
    static void reportErrorsTo(SSL* ssl, std::string* slot);

  private:
    static int certCallback(SSL* ssl, void* arg);

    boost::asio::ssl::context tls;
    CertificateCache certificates;
};

}  // namespace tui::http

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
#pragma once

#include <openssl/ssl.h>
#include <sys/stat.h>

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

}  // namespace tui::http

// Loads the certificate chain and key from their PEM files into one TLS
// connection. Called for every handshake; nothing is cached.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace tui::http {

// The chain may hold several certificates; the key must belong to the first.
Expected<void> useCertificateFiles(SSL* ssl, const std::string& certFile,
                                   const std::string& keyFile);

}  // namespace tui::http

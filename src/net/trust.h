// The CA certificates that outbound TLS trusts: the system's bundle, found
// by probing the usual places of the Linux distributions a NAS may run.
// SSL_CERT_FILE / SSL_CERT_DIR come first; then the first bundle file that
// exists; then the hashed directory /etc/ssl/certs; and when a minimal
// appliance has none of them, the bundle compiled in at build time from
// Debian's ca-certificates. Read afresh for each client, so nothing stays
// resident between update checks.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::net {

// Loads the first place found into `ctx`; an error names the places tried.
Expected<void> loadTrustedCAs(SSL_CTX* ctx);

// The compiled-in bundle (PEM), and loading it into `ctx`.
std::string_view builtinCABundle();
Expected<void> loadBuiltinCAs(SSL_CTX* ctx);

}  // namespace tui::net

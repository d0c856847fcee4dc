// The outbound client's TLS checks, shared by every protocol that speaks to
// a server outside: TLS 1.2 or later, the peer's chain verified against the
// system's CA bundle (net/trust.h), its name (or address) checked without
// partial wildcards, and SNI sent for a name.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.h"

namespace tui::net {

// Readies a fresh client context: the protocol floor, the trusted CAs and
// peer verification.
Expected<void> prepareClientContext(boost::asio::ssl::context& ctx);
// Names the peer to expect on a stream's SSL before its handshake.
Expected<void> expectPeer(SSL* ssl, const std::string& host);
// Why a handshake failed: a verification failure in OpenSSL's words, else
// the error.
std::string tlsErrorText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace tui::net

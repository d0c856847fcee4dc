// The outbound HTTP(S) client: one request at a time (a GET, or another
// method with a body), under one deadline for the
// whole exchange (name lookup, connecting, TLS, redirects, head and body),
// ended early by a cancel. Addresses are raced as Go's dialer races them
// (net/dial.h); https goes through the CONNECT tunnel of the proxy that
// HTTPS_PROXY names unless NO_PROXY exempts the host (net/proxy.h), and a
// failure before the tunnel stands reads `proxyconnect tcp: <cause>`. TLS
// verifies the peer against the system's CA bundle and the host name, and
// sends SNI. Redirects are followed only when the caller's policy allows
// each one. Each request goes in steps (connect, through the proxy where
// there is one; TLS; send; read the head), and a failure reads as its
// phase words it (net/phase.h).
//
// It runs its own event loop on the calling thread, so it blocks the caller
// and no one else: for worker threads and background tasks only. Memory is
// bounded: a reply head of at most `headerLimit` bytes, a read buffer, and
// whatever the caller asks `read` for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/outbound_url.h"

namespace tui::net {

// The client's cancellation signal, named here too for its callers.
using tui::Cancel;

struct ClientOptions {
    std::chrono::milliseconds timeout{30000};
    // Request headers besides Host, each sent once, as given.
    std::vector<std::pair<std::string, std::string>> headers;
    // Consulted before each redirect with the address about to be asked and
    // the number of requests already sent in this chain (the first included);
    // an error refuses the redirect and becomes the request's failure. No
    // policy: redirects are not followed.
    std::function<Expected<void>(const Url& next, std::size_t sent)> checkRedirect;
    std::size_t headerLimit = 64 * 1024;
    // Another method than GET sends `body` with its Content-Length (the
    // Content-Type is one of `headers`); errors then read `Post "…": …`.
    std::string method = "GET";
    std::string body;
};

class HttpGet {
  public:
    HttpGet(ClientOptions options, Cancel& cancel);
    ~HttpGet();
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    // Sends the request, follows allowed redirects and reads the final
    // reply's head; returns its status code. Errors read like
    // `Get "<address>": <cause>` (the method as Go's client words it).
    Expected<int> open(std::string_view url);
    // Up to `n` bytes of the body (chunked, sized or up to the close); 0 at
    // its end. Errors: the framing broke, the connection failed, the
    // deadline passed, or the request was cancelled.
    Expected<std::size_t> read(char* buf, std::size_t n);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tui::net

// The HTTPS server: one I/O thread runs accept, TLS handshakes, request
// reading and reply writing; handlers run on their route's worker lane and
// post their reply back (see RunOn in router.h). Every step has its own
// deadline, so an idle or slow client holds no thread and no more memory than
// its buffers.
//
// A replaced certificate is served from the next handshake on, and a broken
// one fails only the handshakes that meet it (logged); see tls_cert.h.
//
// Connections are capped in all (`maxConnections`) and by client address
// (`maxPerAddress`); past the address's cap a new connection is closed at
// once. At the overall cap the kept-alive connection that has waited longest
// for its next request is closed to make room, and only when none waits is
// the new one closed.
//
// A request whose Host the check refuses (host_check.h) is answered 421
// before it is routed; one without Host came to one of our addresses and
// passes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/paths.h"
#include "http/close_reason.h"
#include "http/host_check.h"
#include "http/router.h"

namespace tui::http {

struct ServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = defaultPort;
    std::string certFile;
    std::string keyFile;
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds readHeaderTimeout{5000};
    std::chrono::milliseconds readTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::size_t maxConnections = 1024;
    std::size_t maxPerAddress = 32;
    std::size_t headerLimit = 16 * 1024;
    HostCheck hosts;
};

// The overall connection cap for a descriptor limit (RLIMIT_NOFILE): all but
// 128 descriptors, left for pipes, files and the connector; at most 1024 and
// at least 32.
std::size_t connectionCap(std::uint64_t descriptorLimit);

class Server {
  public:
    Server(boost::asio::io_context& ioc, const Router& router, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket and starts accepting.
    Expected<void> listen();
    // The port the listener is bound to (the one the system chose when
    // `port` was 0); 0 before listen.
    std::uint16_t port() const;
    // Stops accepting, closes idle connections, lets requests in progress
    // finish, and calls `done` once all connections are gone or `grace` has
    // passed, whichever comes first.
    void shutdown(std::chrono::milliseconds grace, std::function<void()> done);
    // How many connections closed, and were refused, for each reason so far.
    // Any thread.
    CloseCounts closes() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tui::http

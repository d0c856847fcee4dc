// While a handler runs on a worker nothing reads the connection's socket: the
// watch waits on it, so that a client that goes away cancels what the
// handler started (a download). Bytes that arrive instead (a pipelined
// request, or a TLS alert) are left for later; only the peer's end of the
// stream counts, and is looked for again every half second while bytes wait.
// I/O thread only. Each start has a generation, so a wake-up of a stopped
// watch does nothing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

#include "base/cancel.h"

namespace tui::http {

// Whether the peer of a connected socket has ended the stream or the socket
// failed; never reads what waits in it.
bool peerHasGone(int fd);

class ClientGoneWatch {
  public:
    explicit ClientGoneWatch(boost::asio::ip::tcp::socket& socket)
        : socket_(socket), timer_(socket.get_executor()) {}

    // Cancels `cancel` once the client has gone. `owner` is kept alive by
    // every wait, so that the watch and its socket outlive them.
    void start(std::shared_ptr<Cancel> cancel, std::shared_ptr<void> owner);
    // Ends the watch and the socket's pending waits.
    void stop();

  private:
    void wait(std::shared_ptr<Cancel> cancel, std::shared_ptr<void> owner, std::uint64_t gen);

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    std::uint64_t generation_ = 0;  // a wake-up whose number is behind is stale
};

}  // namespace tui::http

// What a blocking client holds for one exchange with a server: an event
// loop of its own on the calling thread, one deadline for the whole
// exchange and a cancel, either of which closes the socket so that every
// step ends; the TCP connection, made by resolving the host with c-ares and
// racing its addresses (net/dial.h); and TLS over it with the outbound
// checks (net/tls_client.h). The HTTPS client and the mail client are built
// on it.
//
// Errors are causes only ("dial tcp 192.0.2.1:443: Connection refused",
// "tls: failed to verify certificate: …"); the caller words the rest.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/phase.h"
#include "net/run_step.h"

namespace tui::net {

class Connection {
  public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    explicit Connection(Cancel& cancel) : cancel_(cancel) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the deadline and listens for the cancel; once per object.
    void arm(Clock::time_point deadline);
    Clock::time_point deadline() const { return deadline_; }
    // Whether the deadline or the cancel ended the exchange, and which.
    bool stopped() const { return cancelled_ || timedOut_; }
    bool cancelled() const { return cancelled_; }
    Stop stop() const {
        return cancelled_ ? Stop::cancelled : timedOut_ ? Stop::timedOut : Stop::none;
    }
    // "context canceled" or "timeout exceeded while <during>"; meant for
    // when stopped().
    std::string stopText(std::string_view during) const;

    // Connects to `host`: the lookup, then the addresses raced.
    Expected<void> connect(const std::string& host, std::uint16_t port);
    // TLS over the connection, the peer checked as `host`.
    Expected<void> startTls(const std::string& host);

    // Closes the connection (every step in progress ends).
    void abort();
    // Closes it and forgets it and its TLS, for a new connection.
    void reset();

    template <class Start>
    error_code step(Start&& start, std::size_t* bytes = nullptr) {
        return runStep(ioc_, std::forward<Start>(start), bytes);
    }
    // Calls `fn` with the TLS stream when TLS is on, else with the socket.
    template <class Fn>
    auto withStream(Fn&& fn) {
        if (stream_) return fn(*stream_);
        return fn(*socket_);
    }
    tcp::socket& socket() { return *socket_; }
    bool tlsOn() const { return stream_.has_value(); }
    SSL* ssl() { return stream_ ? stream_->native_handle() : nullptr; }
    boost::asio::io_context& ioc() { return ioc_; }

  private:
    Cancel& cancel_;
    Cancel::Id cancelId_ = 0;
    boost::asio::io_context ioc_{1};
    boost::asio::steady_timer timer_{ioc_};
    Clock::time_point deadline_{};
    std::optional<ConnectRace> race_;  // while connecting
    std::optional<tcp::socket> socket_;
    std::optional<boost::asio::ssl::context> tls_;
    std::optional<boost::asio::ssl::stream<tcp::socket&>> stream_;
    bool timedOut_ = false;
    bool cancelled_ = false;
};

}  // namespace tui::net

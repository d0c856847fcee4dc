#include "net/connection.h"

#include <boost/asio/post.hpp>

#include "net/outbound_url.h"
#include "net/resolve.h"
#include "net/tls_client.h"

namespace tui::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

Connection::~Connection() {
    if (cancelId_) cancel_.remove(cancelId_);
    abort();
}

void Connection::arm(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([this](error_code ec) {
        if (ec) return;
        timedOut_ = true;
        abort();
    });
    cancelId_ = cancel_.onCancel([this] {
        asio::post(ioc_, [this] {
            cancelled_ = true;
            abort();
        });
    });
    if (cancel_.cancelled()) ioc_.poll();
}

std::string Connection::stopText(std::string_view during) const {
    return net::stopText(stop(), during);
}

Expected<void> Connection::connect(const std::string& host, std::uint16_t port) {
    auto endpoints = resolveHost(host, port, deadline_, cancel_);
    if (!endpoints) {
        // The lookup blocks outside the loop: its stop is told by the clock.
        const Stop s = cancel_.cancelled()         ? Stop::cancelled
                       : Clock::now() >= deadline_ ? Stop::timedOut
                                                   : Stop::none;
        if (s != Stop::none) return fail(phaseError(Phase::resolving, s, {}));
        return fail("dial tcp: " + endpoints.error().text());
    }
    // A cancel or the deadline may have come while we were resolving.
    ioc_.poll();
    if (stopped()) return fail(phaseError(Phase::connecting, stop(), {}));
    race_.emplace(ioc_, dialOrder(*endpoints));
    error_code ec = step([&](auto h) { race_->start(h); });
    if (ec) {
        const std::string cause = phaseError(Phase::connecting, stop(), ec);
        if (stopped()) return fail(cause);
        const tcp::endpoint at = race_->failedAt();
        return fail("dial tcp " + joinHostPort(at.address().to_string(), port) + ": " + cause);
    }
    socket_.emplace(race_->takeWinner());
    race_.reset();
    error_code ignored;
    socket_->set_option(tcp::no_delay(true), ignored);
    return {};
}

Expected<void> Connection::startTls(const std::string& host) {
    tls_.emplace(ssl::context::tls_client);
    if (auto r = prepareClientContext(*tls_); !r) return r;
    stream_.emplace(*socket_, *tls_);
    if (auto r = expectPeer(stream_->native_handle(), host); !r) return r;
    error_code ec = step([&](auto h) { stream_->async_handshake(ssl::stream_base::client, h); });
    // Only the stream knows OpenSSL's verdict on the peer's certificate.
    if (ec)
        return fail(stopped() ? phaseError(Phase::tlsHandshake, stop(), ec)
                              : tlsErrorText(stream_->native_handle(), ec));
    return {};
}

void Connection::abort() {
    if (race_) race_->abort();
    error_code ignored;
    if (socket_ && socket_->is_open()) {
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
    }
}

void Connection::reset() {
    abort();
    stream_.reset();
    socket_.reset();
    race_.reset();
    tls_.reset();
}

}  // namespace tui::net

#include "net/dial.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace tui::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> dialOrder(const std::vector<tcp::endpoint>& endpoints) {
    if (endpoints.empty()) return {};
    const bool firstV6 = endpoints.front().address().is_v6();
    std::vector<tcp::endpoint> primary, fallback;
    for (const auto& e : endpoints)
        (e.address().is_v6() == firstV6 ? primary : fallback).push_back(e);
    std::vector<tcp::endpoint> order;
    order.reserve(endpoints.size());
    for (std::size_t i = 0; i < primary.size() || i < fallback.size(); ++i) {
        if (i < primary.size()) order.push_back(primary[i]);
        if (i < fallback.size()) order.push_back(fallback[i]);
    }
    return order;
}

ConnectRace::ConnectRace(asio::io_context& ioc, std::vector<tcp::endpoint> order)
    : ioc_(ioc), order_(std::move(order)), stagger_(ioc) {}

void ConnectRace::start(std::function<void(error_code)> done) {
    done_ = std::move(done);
    if (order_.empty()) {
        firstError_ = asio::error::host_not_found;
        stopped_ = true;
        ++pending_;
        asio::post(ioc_, [this] {
            --pending_;
            finishIfIdle();
        });
        return;
    }
    launch();
}

void ConnectRace::launch() {
    const std::size_t i = attempts_.size();
    auto& socket = attempts_.emplace_back(ioc_);
    ++pending_;
    ++connecting_;
    socket.async_connect(order_[i], [this, i](const error_code& ec) {
        --pending_;
        --connecting_;
        onAttempt(i, ec);
    });
    if (attempts_.size() == order_.size()) return;
    // Re-arming cancels an earlier wait: its handler only counts itself out.
    stagger_.expires_after(dialStagger);
    ++pending_;
    stagger_.async_wait([this](const error_code& ec) {
        --pending_;
        if (!ec && !stopped_ && attempts_.size() < order_.size()) launch();
        finishIfIdle();
    });
}

void ConnectRace::onAttempt(std::size_t i, const error_code& ec) {
    if (!stopped_) {
        if (!ec) {
            winner_ = i;
            stop();
        } else {
            if (!firstError_) {
                firstError_ = ec;
                failedAt_ = i;
            }
            // A failure starts the next attempt at once; the last one's
            // failure ends the race.
            if (attempts_.size() < order_.size())
                launch();
            else if (connecting_ == 0)
                stop();
        }
    }
    finishIfIdle();
}

void ConnectRace::stop() {
    stopped_ = true;
    stagger_.cancel();
    error_code ignored;
    for (std::size_t i = 0; i < attempts_.size(); ++i)
        if (!winner_ || i != *winner_) attempts_[i].close(ignored);
}

void ConnectRace::abort() {
    if (!done_) return;
    winner_.reset();
    stop();
}

void ConnectRace::finishIfIdle() {
    if (pending_ != 0 || !stopped_ || !done_) return;
    auto done = std::exchange(done_, nullptr);
    if (winner_) return done({});
    done(firstError_ ? *firstError_ : error_code(asio::error::operation_aborted));
}

tcp::socket ConnectRace::takeWinner() {
    return std::move(attempts_[*winner_]);
}

}  // namespace tui::net

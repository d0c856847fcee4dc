// Connecting to a host's addresses as Go's dialer does: the address families
// interleaved (the first address's family first), the next attempt started
// 300 ms after the previous one unless that one finished (at once when it
// failed), the first connection made wins and every other attempt is
// closed. A blackholed address (IPv6 on a network that drops it) so costs
// 300 ms, not the request's deadline.
//
// Runs on the caller's io_context, one operation per object; it owns every
// attempt's socket and its timer, and reports only once nothing of it is
// pending any more, so the object may go as soon as the report came.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace tui::net {

inline constexpr std::chrono::milliseconds dialStagger{300};

// The order to try `endpoints` in: the families interleaved, each keeping
// the resolver's order, starting with the family of the first.
std::vector<boost::asio::ip::tcp::endpoint> dialOrder(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

class ConnectRace {
  public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    ConnectRace(boost::asio::io_context& ioc, std::vector<tcp::endpoint> order);
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    // Starts the attempts; `done` runs once, with no error when one
    // connected, else with the first attempt's error (or operation_aborted
    // after abort).
    void start(std::function<void(error_code)> done);
    // Closes every attempt and the timer; `done` follows.
    void abort();

    // After success: the connected socket.
    tcp::socket takeWinner();
    // After failure: the address whose error `done` reported.
    const tcp::endpoint& failedAt() const { return order_[failedAt_]; }

  private:
    void launch();
    void onAttempt(std::size_t i, const error_code& ec);
    void stop();
    void finishIfIdle();

    boost::asio::io_context& ioc_;
    std::vector<tcp::endpoint> order_;
    std::deque<tcp::socket> attempts_;  // attempts_[i] dials order_[i]
    boost::asio::steady_timer stagger_;
    std::function<void(error_code)> done_;
    std::size_t pending_ = 0;     // handlers not yet run: attempts and the timer
    std::size_t connecting_ = 0;  // attempts not yet finished
    std::optional<std::size_t> winner_;
    std::optional<error_code> firstError_;
    std::size_t failedAt_ = 0;
    bool stopped_ = false;
};

}  // namespace tui::net

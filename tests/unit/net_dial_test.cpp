#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <optional>

#include "net/dial.h"

namespace tui::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint ep(const char* address, unsigned short port = 1) {
    return {asio::ip::make_address(address), port};
}

TEST(DialOrder, FamiliesInterleavedFromTheFirst) {
    const std::vector<tcp::endpoint> in = {ep("2001:db8::1"), ep("2001:db8::2"), ep("2001:db8::3"),
                                           ep("192.0.2.1"), ep("192.0.2.2")};
    const std::vector<tcp::endpoint> want = {ep("2001:db8::1"), ep("192.0.2.1"), ep("2001:db8::2"),
                                             ep("192.0.2.2"), ep("2001:db8::3")};
    EXPECT_EQ(dialOrder(in), want);
    const std::vector<tcp::endpoint> v4first = {ep("192.0.2.1"), ep("2001:db8::1")};
    EXPECT_EQ(dialOrder(v4first), v4first);
    EXPECT_TRUE(dialOrder({}).empty());
}

// Runs a race over `order` to its end.
struct Raced {
    boost::system::error_code ec;
    std::optional<tcp::endpoint> peer;
    std::optional<tcp::endpoint> failedAt;
};

Raced race(asio::io_context& ioc, std::vector<tcp::endpoint> order) {
    ConnectRace r(ioc, std::move(order));
    std::optional<boost::system::error_code> result;
    r.start([&](boost::system::error_code ec) { result = ec; });
    while (!result) ioc.run_one();
    Raced out{*result, {}, {}};
    if (!*result)
        out.peer = r.takeWinner().remote_endpoint();
    else
        out.failedAt = r.failedAt();
    return out;
}

class DialRace : public ::testing::Test {
  protected:
    // A listener whose accept queue is full: further connects hang, as
    // towards a blackholed address.
    tcp::endpoint hanging() {
        full_.open(tcp::v4());
        full_.bind(ep("127.0.0.1", 0));
        ::listen(full_.native_handle(), 0);
        filler_.connect(full_.local_endpoint());
        return full_.local_endpoint();
    }
    tcp::endpoint listening() {
        good_.open(tcp::v4());
        good_.bind(ep("127.0.0.1", 0));
        good_.listen();
        return good_.local_endpoint();
    }
    // A port nothing listens on: refused at once.
    tcp::endpoint refusing() {
        tcp::acceptor a(ioc_, ep("127.0.0.1", 0));
        return a.local_endpoint();
    }

    asio::io_context ioc_;
    tcp::acceptor full_{ioc_}, good_{ioc_};
    tcp::socket filler_{ioc_};
};

TEST_F(DialRace, AHangingAddressDoesNotHoldUpTheNext) {
    const auto good = listening();
    auto r = race(ioc_, {hanging(), good});
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(*r.peer, good);
}

TEST_F(DialRace, ARefusedAddressStartsTheNextAtOnce) {
    const auto good = listening();
    auto r = race(ioc_, {refusing(), good});
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(*r.peer, good);
}

TEST_F(DialRace, AllRefusedReportsTheFirst) {
    const auto first = refusing();
    auto r = race(ioc_, {first, refusing()});
    EXPECT_EQ(r.ec, asio::error::connection_refused);
    EXPECT_EQ(*r.failedAt, first);
}

TEST_F(DialRace, AbortEndsEveryAttempt) {
    ConnectRace r(ioc_, {hanging()});
    std::optional<boost::system::error_code> result;
    r.start([&](boost::system::error_code ec) { result = ec; });
    asio::post(ioc_, [&] { r.abort(); });
    while (!result) ioc_.run_one();
    EXPECT_EQ(*result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tui::net

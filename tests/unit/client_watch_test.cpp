// What the client-gone watch takes for a client that left, on a real TCP
// connection: only the end of its stream, never bytes that wait (a
// pipelined request), which stay unread.
#include "http/client_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

namespace tui::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ClientGoneWatch, OnlyTheEndOfTheStreamCounts) {
    enum class Peer { quiet, sentBytes, shutWrite, closed, bytesThenClosed };
    struct Case {
        const char* name;
        Peer peer;
        bool gone;
        bool byteStays;
    };
    const Case cases[] = {
        {"quiet", Peer::quiet, false, false},
        {"a pipelined request waits", Peer::sentBytes, false, true},
        {"half-closed", Peer::shutWrite, true, false},
        {"closed", Peer::closed, true, false},
        {"bytes, then closed", Peer::bytesThenClosed, true, true},
    };
    for (const Case& c : cases) {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket peer(ioc);
        peer.connect(acceptor.local_endpoint());
        tcp::socket ours = acceptor.accept();
        if (c.peer == Peer::sentBytes || c.peer == Peer::bytesThenClosed) {
            ASSERT_EQ(::send(peer.native_handle(), "G", 1, 0), 1);
        }
        if (c.peer == Peer::shutWrite) peer.shutdown(tcp::socket::shutdown_send);
        if (c.peer == Peer::closed || c.peer == Peer::bytesThenClosed) peer.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loopback delivers

        EXPECT_EQ(peerHasGone(ours.native_handle()), c.gone) << c.name;
        char byte = 0;
        const bool stays = ::recv(ours.native_handle(), &byte, 1, MSG_DONTWAIT) == 1;
        EXPECT_EQ(stays, c.byteStays) << c.name;
    }
}

}  // namespace
}  // namespace tui::http

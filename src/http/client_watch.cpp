/*
 * Alternates between waiting for the socket to become readable and a timer, until the peer is gone
 * or the generation moves on. Both callbacks carry the cancel handle and the owner along, so these
 * live as long as the chain.
 */
#include "http/client_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace tui::http {

bool peerHasGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // The peek sees the end of the stream only when no bytes wait before it; poll reports a
    // hang-up behind unread bytes too.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
           (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

void ClientGoneWatch::start(std::shared_ptr<Cancel> cancel, std::shared_ptr<void> owner) {
    wait(std::move(cancel), std::move(owner), ++generation_);
}

void ClientGoneWatch::wait(std::shared_ptr<Cancel> cancel, std::shared_ptr<void> owner,
                           std::uint64_t gen) {
    socket_.async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [this, cancel = std::move(cancel), owner = std::move(owner),
         gen](boost::system::error_code ec) mutable {
            if (ec || gen != generation_) return;
            if (peerHasGone(socket_.native_handle())) {
                cancel->cancel();
                return;
            }
            // Unread bytes keep the socket readable, so waiting again at once would spin.
            timer_.expires_after(std::chrono::milliseconds(500));
            timer_.async_wait([this, cancel = std::move(cancel), owner = std::move(owner),
                               gen](boost::system::error_code e) mutable {
                if (!e && gen == generation_) wait(std::move(cancel), std::move(owner), gen);
            });
        });
}

void ClientGoneWatch::stop() {
    // Cancelling cannot recall a callback already queued with success; the new number makes it
    // return.
    ++generation_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

}  // namespace tui::http

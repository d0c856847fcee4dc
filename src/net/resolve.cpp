#include "net/resolve.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fd.h"

namespace tui::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<tcp::endpoint> endpoints;
};

void onAddrinfo(void* arg, int status, int, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    if (status != ARES_SUCCESS || result == nullptr) {
        if (result) ares_freeaddrinfo(result);
        return;
    }
    for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            lookup->endpoints.emplace_back(asio::ip::address_v4(b), ntohs(sa->sin_port));
        } else if (n->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            lookup->endpoints.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id),
                                           ntohs(sa->sin6_port));
        }
    }
    ares_freeaddrinfo(result);
}

// The channel, freed on every path out.
struct Channel {
    ares_channel ch = nullptr;
    ~Channel() {
        if (ch) ares_destroy(ch);
    }
};

std::string lookupError(const std::string& host, int status) {
    std::string why = (status == ARES_ENOTFOUND || status == ARES_ENODATA)
                          ? "no such host"
                          : std::string(ares_strerror(status));
    return "lookup " + host + ": " + why;
}

}  // namespace

Expected<std::vector<tcp::endpoint>> resolveHost(const std::string& host, std::uint16_t port,
                                                 Clock::time_point deadline, Cancel& cancel) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return fail(lookupError(host, initStatus));

    Channel channel;
    ares_options opts{};
    // Within our own deadline: a few short tries rather than the default 5 s each.
    opts.timeout = 2000;
    opts.tries = 3;
    if (int r = ares_init_options(&channel.ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        r != ARES_SUCCESS)
        return fail(lookupError(host, r));

    // A cancel from another thread writes here and wakes the poll below.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(Error::fromErrno("lookup " + host + ": eventfd", errno));
    const int wakeFd = wake.get();
    auto cancelId = cancel.onCancel([wakeFd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    });

    Lookup lookup;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A number, so c-ares never asks the C library's service database (NSS).
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    ares_getaddrinfo(channel.ch, host.c_str(), service.c_str(), &hints, onAddrinfo, &lookup);

    std::string failure;
    while (!lookup.done) {
        if (cancel.cancelled()) {
            failure = "context canceled";
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            failure = "lookup " + host + ": i/o timeout";
            break;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM + 1];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events) fds[n++] = pollfd{socks[i], events, 0};
        }
        fds[n++] = pollfd{wakeFd, POLLIN, 0};
        timeval maxTv{};
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        maxTv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        maxTv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        timeval tv{};
        timeval* t = ares_timeout(channel.ch, &maxTv, &tv);
        const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        int ready = ::poll(fds, n, ms);
        if (ready < 0 && errno != EINTR) {
            failure = Error::fromErrno("lookup " + host, errno).text();
            break;
        }
        bool any = false;
        for (nfds_t i = 0; i + 1 < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            any = true;
            const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool w = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
            ares_process_fd(channel.ch, r ? fds[i].fd : ARES_SOCKET_BAD,
                            w ? fds[i].fd : ARES_SOCKET_BAD);
        }
        if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (!lookup.done) ares_cancel(channel.ch);  // runs the callback: nothing outlives `lookup`
    cancel.remove(cancelId);
    if (!failure.empty()) return fail(failure);
    if (lookup.status != ARES_SUCCESS) return fail(lookupError(host, lookup.status));
    if (lookup.endpoints.empty()) return fail(lookupError(host, ARES_ENOTFOUND));
    return lookup.endpoints;
}

}  // namespace tui::net

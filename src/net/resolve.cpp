#include "net/resolve.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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
    std::vector<asio::ip::address> addresses;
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
            lookup->addresses.emplace_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            lookup->addresses.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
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

std::vector<Expected<std::vector<asio::ip::address>>> resolveHosts(
    const std::vector<std::string>& hosts, Clock::time_point deadline, Cancel& cancel) {
    // A literal is its own answer and asks no one: it starts out done.
    std::vector<Lookup> lookups(hosts.size());
    bool anyName = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(hosts[i], ec);
        if (!ec) lookups[i].addresses.push_back(literal);
        lookups[i].done = !ec;
        anyName = anyName || ec;
    }
    // Each host's addresses, or why it has none; `unfinished` words the
    // failure of a lookup that has not ended.
    using Why = std::function<std::string(const std::string&)>;
    auto collect = [&](const Why& unfinished) {
        std::vector<Expected<std::vector<asio::ip::address>>> results;
        results.reserve(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const Lookup& l = lookups[i];
            if (!l.done)
                results.push_back(fail(unfinished(hosts[i])));
            else if (l.status != ARES_SUCCESS)
                results.push_back(fail(lookupError(hosts[i], l.status)));
            else if (l.addresses.empty())
                results.push_back(fail(lookupError(hosts[i], ARES_ENOTFOUND)));
            else
                results.push_back(l.addresses);
        }
        return results;
    };
    if (!anyName) return collect(nullptr);

    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS)
        return collect([](const std::string& h) { return lookupError(h, initStatus); });

    Channel channel;
    ares_options opts{};
    // Within our own deadline: a few short tries rather than the default 5 s each.
    opts.timeout = 2000;
    opts.tries = 3;
    if (int r = ares_init_options(&channel.ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        r != ARES_SUCCESS)
        return collect([r](const std::string& h) { return lookupError(h, r); });

    // A cancel from another thread writes here and wakes the poll below.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        const int err = errno;
        return collect([err](const std::string& h) {
            return Error::fromErrno("lookup " + h + ": eventfd", err).text();
        });
    }
    const int wakeFd = wake.get();
    auto cancelId = cancel.onCancel([wakeFd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    });

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No service: c-ares then never asks the C library's service database
    // (NSS); the caller puts the port in.
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (!lookups[i].done)
            ares_getaddrinfo(channel.ch, hosts[i].c_str(), nullptr, &hints, onAddrinfo,
                             &lookups[i]);

    auto pending = [&] {
        return std::any_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return !l.done; });
    };
    Why failure;
    while (pending()) {
        if (cancel.cancelled()) {
            failure = [](const std::string&) { return std::string("context canceled"); };
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            failure = [](const std::string& h) { return "lookup " + h + ": i/o timeout"; };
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
            const int err = errno;
            failure = [err](const std::string& h) {
                return Error::fromErrno("lookup " + h, err).text();
            };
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
    auto results = collect(failure);
    // Runs the callbacks of what is left: nothing outlives `lookups`.
    if (failure) ares_cancel(channel.ch);
    cancel.remove(cancelId);
    return results;
}

Expected<std::vector<tcp::endpoint>> resolveHost(const std::string& host, std::uint16_t port,
                                                 Clock::time_point deadline, Cancel& cancel) {
    auto found = std::move(resolveHosts({host}, deadline, cancel).front());
    if (!found) return std::unexpected(found.error());
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(found->size());
    for (const auto& a : *found) endpoints.emplace_back(a, port);
    return endpoints;
}

}  // namespace tui::net

/*
 * Finds out which targets accept a connection by starting non-blocking connects and then polling
 * them together. probeReachable() first starts the unix sockets and literal addresses, then
 * resolves the remaining names and starts theirs, and lastly lets finish() wait. Prober carries
 * the state between these steps: ok_ has a flag per target, and pending_ owns the sockets still
 * connecting. A target may have several attempts, and the first success settles it.
 */
#include "tunnel/supervision/reachability.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "base/fd.h"
#include "net/resolve.h"

namespace tui::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

constexpr std::size_t maxAddresses = 4;

// Owns the socket of one unfinished connect; target is an index into ok_, and several attempts may
// share it.
struct Attempt {
    UniqueFd fd;
    std::size_t target;
};

// Used in a fixed order: the start calls, then finish(), then result(), which empties it.
class Prober {
  public:
    // Everything begins as false, so a target that is skipped, refused or late needs no handling
    // of its own.
    explicit Prober(std::size_t targets) : ok_(targets, false) {}

    // Starts one connect; a refusal at once leaves the target as it was.
    void start(std::size_t target, const sockaddr* sa, socklen_t len) {
        // Another address of this target has already connected, so a further socket would add
        // nothing.
        if (ok_[target]) return;
        UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return;
        // A connect may complete at once, as unix sockets often do; returning closes the
        // descriptor.
        if (::connect(fd.get(), sa, len) == 0) {
            ok_[target] = true;
            return;
        }
        // EINTR: the connect goes on by itself, as EINPROGRESS.
        if (errno == EINPROGRESS || errno == EINTR) pending_.push_back({std::move(fd), target});
    }

    void startTcp(std::size_t target, const ip::address& a, std::uint16_t port) {
        const ip::tcp::endpoint ep(a, port);
        start(target, ep.data(), static_cast<socklen_t>(ep.size()));
    }

    void startUnix(std::size_t target, const std::string& path) {
        sockaddr_un sa{};
        // The comparison also refuses a path of exactly the array's size, which leaves room for
        // the closing NUL.
        sa.sun_family = AF_UNIX;
        // A path the kernel cannot take is one the connector cannot reach either.
        if (path.size() >= sizeof sa.sun_path) return;
        // The NUL after the path comes from the zeroed sa, and the length passed below counts it.
        std::memcpy(sa.sun_path, path.data(), path.size());
        start(target, reinterpret_cast<const sockaddr*>(&sa),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
    }

    // Waits for the connects in flight until each has ended or the deadline.
    void finish(Clock::time_point deadline) {
        std::vector<pollfd> fds;
        for (;;) {
            std::erase_if(pending_, [this](const Attempt& a) { return ok_[a.target]; });
            if (pending_.empty()) return;
            const auto now = Clock::now();
            if (now >= deadline) return;
            fds.clear();
            // fds is rebuilt in the order of pending_ on each pass, so index i means the same
            // attempt in both.
            for (const auto& a : pending_) fds.push_back(pollfd{a.fd.get(), POLLOUT, 0});
            // Rounded up: with 0.4 ms left, truncation would give poll a timeout of 0 and the loop
            // would spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
            // After EINTR every revents is still 0, so the loop below skips them all and the next
            // pass works out the time left again.
            if (ready < 0 && errno != EINTR) return;
            // Goes backwards because erase() shifts the later elements; the indexes still to visit
            // keep matching fds.
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // Writable means only that the connect has ended. SO_ERROR tells how: 0 is
                // success, ECONNREFUSED for instance is not.
                if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    ok_[pending_[i].target] = true;
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    std::vector<bool> result() && { return std::move(ok_); }

  private:
    std::vector<bool> ok_;
    std::vector<Attempt> pending_;  // each closed when it leaves
};

}  // namespace

std::vector<bool> probeReachable(const std::vector<ServiceAddress>& targets,
                                 Clock::time_point deadline) {
    // Sized for all targets, though only the first count are tried, so the answers line up with
    // the caller's list.
    Prober prober(targets.size());
    const std::size_t count = std::min(targets.size(), maxProbes);
    // Sockets and literal addresses connect at once, while the names are
    // looked up; each name once, however many targets share it.
    std::map<std::string, std::vector<std::size_t>> byName;
    for (std::size_t i = 0; i < count; ++i) {
        const ServiceAddress& t = targets[i];
        if (t.kind == ServiceAddress::Kind::unixSocket) {
            prober.startUnix(i, t.path);
            continue;
        }
        boost::system::error_code ec;
        // The error code overload reports a host name through ec instead of throwing, which is how
        // names and literals are told apart.
        const auto literal = ip::make_address(t.host, ec);
        if (!ec)
            prober.startTcp(i, literal, t.port);
        else
            byName[t.host].push_back(i);
    }
    if (!byName.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, _] : byName) names.push_back(name);
        auto cancel = Cancel::background();
        // Takes the same deadline as finish(), so time spent on lookups shortens the wait for
        // connects.
        auto found = net::resolveHosts(names, deadline, *cancel);
        for (std::size_t n = 0; n < names.size(); ++n) {
            // A name that did not resolve starts no connect, and its targets stay false.
            if (!found[n]) continue;
            const auto& addresses = *found[n];
            const std::size_t use = std::min(addresses.size(), maxAddresses);
            for (std::size_t target : byName[names[n]])
                for (std::size_t k = 0; k < use; ++k)
                    prober.startTcp(target, addresses[k], targets[target].port);
        }
    }
    prober.finish(deadline);
    return std::move(prober).result();
}

}  // namespace tui::tunnel

// Whose listener takes a connection to 127.0.0.1:<port>, from /proc: every
// socket that listens where that connection lands must be the process's own,
// and one that listens elsewhere (another address, IPv6 only) is none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "base/fd.h"
#include "tunnel/listener_owner.h"

namespace tui::tunnel {
namespace {

// This process's name as /proc tells it (under an emulator, the emulator's).
std::string ownName() {
    std::ifstream f("/proc/self/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// A listening TCP socket on `address` (port 0: the kernel's choice, or the
// one given), with its port.
struct Listening {
    UniqueFd fd;
    std::uint16_t port = 0;
};

Listening listenOn(const char* address, bool v6only = false, std::uint16_t port = 0,
                   bool reusePort = false) {
    Listening l;
    const bool v6 = std::string(address).find(':') != std::string::npos;
    l.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(l.fd);
    int one = 1, only = v6only ? 1 : 0;
    if (reusePort) ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, address, &a->sin6_addr), 1);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, address, &a->sin_addr), 1);
        len = sizeof *a;
    }
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << address;
    EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    len = sizeof ss;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return l;
}

TEST(ListenerOwner, EverySocketWhereLoopbackLandsMustBeOurs) {
    struct Case {
        const char* address;
        bool v6only;
        bool lands;  // takes connections to 127.0.0.1
    };
    const Case cases[] = {
        {"127.0.0.1", false, true},
        {"0.0.0.0", false, true},
        {"::", false, true},
        {"::ffff:127.0.0.1", false, true},
        // /proc does not tell an IPv6-only socket from a dual-stack one: it
        // counts, so such a neighbour on the port is not overlooked.
        {"::", true, true},
        {"::1", false, false},
        {"127.0.0.2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.v6only ? " v6only" : ""));
        const Listening l = listenOn(c.address, c.v6only);
        ASSERT_NE(l.port, 0);
        EXPECT_EQ(listenerInodes(l.port).size(), c.lands ? 1u : 0u);
        EXPECT_EQ(listenerOwner(::getpid(), l.port),
                  c.lands ? ListenerOwner::ours : ListenerOwner::none);
        // pid 1 holds none of our sockets (or does not show us its own).
        EXPECT_EQ(listenerOwner(1, l.port), c.lands ? ListenerOwner::foreign : ListenerOwner::none);
        EXPECT_EQ(
            portHolder(l.port),
            c.lands ? "pid " + std::to_string(::getpid()) + " (" + ownName() + ")" : std::string());
    }
}

TEST(ListenerOwner, ASecondListenerOnThePortIsForeign) {
    // Two sockets of one user may share a port (SO_REUSEPORT); the kernel
    // then hands connections to either.
    Listening mine = listenOn("127.0.0.1", false, 0, true);
    Listening theirs = listenOn("127.0.0.1", false, mine.port, true);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    theirs.fd.reset();
    EXPECT_EQ(listenerInodes(mine.port).size(), 2u);
    EXPECT_EQ(listenerOwner(::getpid(), mine.port), ListenerOwner::foreign);
    mine.fd.reset();
    EXPECT_EQ(listenerOwner(other, mine.port), ListenerOwner::ours);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(listenerOwner(::getpid(), mine.port), ListenerOwner::none);
}

}  // namespace
}  // namespace tui::tunnel

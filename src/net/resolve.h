// Name resolution for the outbound client through c-ares, which reads
// /etc/hosts and /etc/resolv.conf itself: a static binary cannot use the C
// library's resolver (it would need the build machine's NSS modules at run
// time). Runs on the calling thread under the request's deadline; a cancel
// wakes it at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tui::net {

// The addresses of `host` (an IP literal is taken as it is), in the order
// to try. Errors read like "lookup <host>: no such host".
Expected<std::vector<boost::asio::ip::tcp::endpoint>> resolveHost(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    Cancel& cancel);

// The same for several hosts at once, looked up side by side on one channel
// under one deadline; each host gets its own result, in the given order.
std::vector<Expected<std::vector<boost::asio::ip::address>>> resolveHosts(
    const std::vector<std::string>& hosts, std::chrono::steady_clock::time_point deadline,
    Cancel& cancel);

}  // namespace tui::net

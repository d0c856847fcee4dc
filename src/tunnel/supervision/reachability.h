// Whether the local services behind the tunnel accept a connection: one
// non-blocking TCP (or unix socket) connect to each, all in flight at once,
// under one deadline that also covers the name lookups. Nothing is sent; a
// connection that is accepted is closed at once.
//
// A name with several addresses (localhost: ::1 and 127.0.0.1) is connected
// to on each of them, as the connector would try them; any success counts.
// At most `maxProbes` targets and 4 addresses of each are tried; the rest,
// and everything still pending at the deadline, count as not answering. Runs
// on the calling thread (a worker), holds no lock and starts no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "tunnel/connector/service_address.h"

namespace tui::tunnel {

constexpr std::size_t maxProbes = 64;

// One answer per target, in order: true when a connect succeeded.
std::vector<bool> probeReachable(const std::vector<ServiceAddress>& targets,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace tui::tunnel

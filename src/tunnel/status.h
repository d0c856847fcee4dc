// The status reply of /api/status, built from a snapshot of the manager and
// the figures gathered after the lock was released.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "http/message.h"
#include "tunnel/manager.h"

namespace tui::tunnel {

struct StatusFigures {
    bool configured = false;
    std::int64_t connections = 0;
    std::string version;
    std::int64_t uptimeSeconds = 0;
};

// Members in their fixed order; lastMessage, logs, edgeConnections and hints
// are left out when empty.
boost::json::object statusJson(const Snapshot& s, const StatusFigures& f);

// /api/status, for GET only (the route refuses other methods): the snapshot,
// the live edge connections from the metrics page and the connector's version.
void handleStatus(Manager& m, const http::Request& r, http::Response& w);

}  // namespace tui::tunnel

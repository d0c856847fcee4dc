// The status reply of /api/status, built from a snapshot of the manager and
// the figures gathered after the lock was released.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "tunnel/manager.h"

namespace tui::tunnel {

struct StatusFigures {
    bool configured = false;
    std::int64_t connections = 0;
    std::string version;
    std::int64_t uptimeSeconds = 0;
};

// Members in their fixed order; lastMessage, logs and edgeConnections are
// left out when empty.
boost::json::object statusJson(const Snapshot& s, const StatusFigures& f);

}  // namespace tui::tunnel

// The status reply of /api/status, built from a snapshot of the manager and
// the figures gathered after the lock was released.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/message.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

// A token or settings change on probation: `kind` "token" or "settings".
struct StatusTrial {
    std::string kind;
    bool awaitingVisit = false;  // connected; the page must be reached through the tunnel
    bool confirmed = false;      // this read through the tunnel kept it
};
// The change on probation, if one is; `visit`: the read came through the tunnel.
using TrialView = std::function<std::optional<StatusTrial>(bool visit)>;

struct StatusFigures {
    bool configured = false;
    std::int64_t connections = 0;
    std::string version;
    std::int64_t uptimeSeconds = 0;
    std::optional<StatusTrial> trial{};
};

// Members in their fixed order; lastMessage, logs, edgeConnections and hints
// are left out when empty, and probation (last) while no change is on
// probation.
boost::json::object statusJson(const Snapshot& s, const StatusFigures& f);

// /api/status, for GET only (the route refuses other methods): the snapshot,
// the live edge connections from the metrics page and the connector's version.
void handleStatus(Manager& m, const http::Request& r, http::Response& w);
void handleStatus(Manager& m, const TrialView& trial, const http::Request& r, http::Response& w);

}  // namespace tui::tunnel

#include "tunnel/endpoints/status.h"

#include <boost/json/array.hpp>

#include "base/arch.h"
#include "base/utc_time.h"
#include "http/peer_address.h"
#include "http/replies.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/connector/version.h"
#include "tunnel/supervision/connector_reads.h"

namespace tui::tunnel {

boost::json::object statusJson(const Snapshot& s, const StatusFigures& f) {
    boost::json::object o;
    o["configured"] = f.configured;
    o["processRunning"] = s.processRunning;
    o["connected"] = s.processRunning && f.connections > 0;
    o["connections"] = f.connections;
    o["architecture"] = thisArch.name;
    o["cloudflaredVersion"] = f.version;
    o["uptimeSeconds"] = s.processRunning ? f.uptimeSeconds : 0;
    const std::string& message = s.lastExit.empty() ? s.lastLog : s.lastExit;
    if (!message.empty()) o["lastMessage"] = message;
    if (!s.logs.empty()) {
        boost::json::array logs;
        logs.reserve(s.logs.size());
        for (const auto& line : s.logs) logs.emplace_back(line);
        o["logs"] = std::move(logs);
    }
    if (!s.edges.empty()) {
        boost::json::array edges;
        edges.reserve(s.edges.size());
        for (const auto& e : s.edges) {
            boost::json::object edge;
            edge["index"] = e.Index;
            edge["id"] = e.ID;
            edge["ip"] = e.IP;
            edge["location"] = e.Location;
            edge["protocol"] = e.Protocol;
            edges.emplace_back(std::move(edge));
        }
        o["edgeConnections"] = std::move(edges);
    }
    if (!s.hints.empty()) {
        boost::json::array hints;
        hints.reserve(s.hints.size());
        for (const auto& h : s.hints) {
            boost::json::object hint;
            hint["id"] = h.id;
            hint["severity"] = severityName(h.severity);
            hint["since"] = utcStamp(h.since);
            hint["count"] = h.count;
            hint["detail"] = h.detail;
            if (!h.action.empty()) hint["action"] = h.action;
            hints.emplace_back(std::move(hint));
        }
        o["hints"] = std::move(hints);
    }
    if (f.trial) {
        boost::json::object t;
        t["kind"] = f.trial->kind;
        if (f.trial->confirmed)
            t["confirmed"] = true;
        else
            t["waitingFor"] = f.trial->awaitingVisit ? "visit" : "connection";
        o["probation"] = std::move(t);
    }
    return o;
}

void handleStatus(Manager& m, const http::Request& r, http::Response& w) {
    handleStatus(m, {}, r, w);
}

void handleStatus(Manager& m, const TrialView& trial, const http::Request& r, http::Response& w) {
    // The listener first: a look at whose it is may raise a hint.
    StatusFigures f;
    f.connections = metricConnections(m);
    // Copy under the read lock; the slow parts run after it is released.
    const Snapshot s = m.snapshot();
    f.version = m.version();
    if (s.processRunning)
        f.uptimeSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(m.now() - s.startedAt).count();
    f.configured = m.configured();
    if (trial) f.trial = trial(http::tunnelVisitor(r).has_value());
    http::writeJSON(w, 200, statusJson(s, f));
}

}  // namespace tui::tunnel

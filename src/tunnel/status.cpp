#include "tunnel/status.h"

#include <boost/json/array.hpp>
#include <ctime>

#include "base/arch.h"
#include "http/replies.h"
#include "tunnel/metrics.h"
#include "tunnel/version.h"

namespace tui::tunnel {

namespace {

// RFC 3339 in UTC, to the second: "2026-12-16T18:52:10Z".
std::string utcStamp(WallTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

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
            hints.emplace_back(std::move(hint));
        }
        o["hints"] = std::move(hints);
    }
    return o;
}

void handleStatus(const Manager& m, const http::Request&, http::Response& w) {
    // Copy under the read lock; the slow parts run after it is released.
    const Snapshot s = m.snapshot();
    StatusFigures f;
    f.connections = metricConnections();
    f.version = connectorVersions().get(m.cloudflared());
    if (s.processRunning)
        f.uptimeSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(m.now() - s.startedAt).count();
    f.configured = m.configured();
    http::writeJSON(w, 200, statusJson(s, f));
}

}  // namespace tui::tunnel

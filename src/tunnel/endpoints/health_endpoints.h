// The tunnel's health for the owner's monitors, unguarded, on the status lane:
//   GET|HEAD /api/health   200 while healthy or degraded, 503 otherwise;
//                          {"status":"healthy","connections":4,"since":"<UTC>"}
//                          and, when not healthy, "cause" (the first error hint)
//   GET /api/history?days=N  (1 to 90, default 7) the changes of state within
//                          the last N days, and the shares of the last 1, 7 and
//                          30 days that were up (of the known time) and known
//   GET /metrics           the same in Prometheus' text format, with restarts,
//                          rollbacks, whether each published service answers
//                          (from a round of the published routes no older than
//                          60 s) and the connector's own request counters
// Each health request reads the connector's listener once; none runs the
// connector's version command.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "tunnel/supervision/health_history.h"
#include "tunnel/supervision/published.h"
#include "tunnel/supervision/tunnel_health.h"

namespace tui::tunnel {

void handleHealth(TunnelHealth& h, const http::Request& r, http::Response& w);

// What a scrape reports beside the health.
struct MonitorSources {
    std::function<std::uint64_t()> connectorRestarts;
    std::function<std::uint64_t()> watchdogRestarts;
    std::function<std::uint64_t()> rollbacks;
    std::function<std::vector<OriginState>()> origins;
};

void handleMetrics(TunnelHealth& h, const MonitorSources& s, const http::Request& r,
                   http::Response& w);
void handleHistory(TunnelHealth& h, const http::Request& r, http::Response& w);

// The days a history request asks for: 1 to 90, 7 without the parameter.
std::optional<int> requestedDays(const http::Request& r);

// The reply of /api/history for these records, pure.
boost::json::object historyJson(const std::vector<HistoryRecord>& records, WallPoint now, int days,
                                boost::json::storage_ptr sp = {});

}  // namespace tui::tunnel

// The tunnel's health for the owner's monitors, unguarded, on the status lane:
//   GET|HEAD /api/health   200 while healthy or degraded, 503 otherwise;
//                          {"status":"healthy","connections":4,"since":"<UTC>"}
//                          and, when not healthy, "cause" (the first error hint)
//   GET /api/history?days=N  (1 to 90, default 7) the changes of state within
//                          the last N days, and the shares of the last 1, 7 and
//                          30 days that were up (of the known time) and known
// Each health request reads the connector's listener once; neither runs the
// connector's version command.
#pragma once

#include <boost/json/object.hpp>
#include <optional>

#include "http/message.h"
#include "tunnel/health_history.h"
#include "tunnel/tunnel_health.h"

namespace tui::tunnel {

void handleHealth(TunnelHealth& h, const http::Request& r, http::Response& w);
void handleHistory(TunnelHealth& h, const http::Request& r, http::Response& w);

// The days a history request asks for: 1 to 90, 7 without the parameter.
std::optional<int> requestedDays(const http::Request& r);

// The reply of /api/history for these records, pure.
boost::json::object historyJson(const std::vector<HistoryRecord>& records, WallPoint now, int days);

}  // namespace tui::tunnel

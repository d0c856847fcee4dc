#include "tunnel/endpoints/health_endpoints.h"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "base/strings.h"
#include "http/replies.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/endpoints/prometheus.h"
#include "tunnel/supervision/connector_reads.h"

namespace tui::tunnel {

namespace json = boost::json;

namespace {

json::value share(std::optional<double> v) {
    return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

void handleMetrics(TunnelHealth& h, const MonitorSources& s, const http::Request&,
                   http::Response& w) {
    // One exchange for the count, one for the connector's own counters.
    h.connectionsRead(metricConnections(h.manager()));
    const auto now = h.current();
    PrometheusText p;
    p.family("tunnelui_tunnel_state", "The tunnel's health: 1 for the state it is in.", "gauge");
    for (Health state : allHealth)
        p.sample("tunnelui_tunnel_state", {{"state", std::string(healthName(state))}},
                 state == now.state ? 1 : 0);
    p.family("tunnelui_tunnel_connections", "Live edge connections.", "gauge");
    p.sample("tunnelui_tunnel_connections", static_cast<double>(now.connections));
    const std::pair<const char*, const std::function<std::uint64_t()>*> counters[] = {
        {"tunnelui_connector_restarts_total", &s.connectorRestarts},
        {"tunnelui_watchdog_restarts_total", &s.watchdogRestarts},
        {"tunnelui_rollbacks_total", &s.rollbacks},
    };
    const char* helps[] = {"Starts of the connector after the first since the service started.",
                           "Restarts of a connector that held no edge connection for too long.",
                           "Connector releases put back after one that did not connect."};
    for (std::size_t i = 0; i < std::size(counters); ++i) {
        p.family(counters[i].first, helps[i], "counter");
        p.sample(counters[i].first,
                 *counters[i].second ? static_cast<double>((*counters[i].second)()) : 0);
    }
    p.family("tunnelui_origin_up",
             "Whether a published local service accepts a connection (1) or not (0).", "gauge");
    if (s.origins)
        for (const auto& o : s.origins()) {
            if (!o.up) continue;
            p.sample("tunnelui_origin_up",
                     {{"hostname", o.hostname}, {"path", o.path}, {"service", o.service}},
                     *o.up ? 1 : 0);
        }
    p.family("tunnelui_build_info", "The management service's version.", "gauge");
    p.sample("tunnelui_build_info", {{"version", TUI_VERSION}}, 1);
    p.raw(familiesOf(connectorMetrics(h.manager()),
                     {"cloudflared_tunnel_total_requests", "cloudflared_tunnel_request_errors"}));
    w.status = 200;
    w.set("Content-Type", prometheusType);
    w.body = p.text();
}

void handleHealth(TunnelHealth& h, const http::Request&, http::Response& w) {
    h.connectionsRead(metricConnections(h.manager()));
    const auto now = h.current();
    json::object o;
    o["status"] = healthName(now.state);
    o["connections"] = now.connections;
    o["since"] = utcStamp(now.since);
    if (now.state != Health::healthy) o["cause"] = now.cause;
    http::writeJSON(w, isUp(now.state) ? 200 : 503, o);
}

std::optional<int> requestedDays(const http::Request& r) {
    auto days = r.queryValue("days");
    if (!days) return 7;
    auto n = parseInt64(*days);
    if (!n || *n < 1 || *n > historyDays) return std::nullopt;
    return static_cast<int>(*n);
}

json::object historyJson(const std::vector<HistoryRecord>& records, WallPoint now, int days,
                         json::storage_ptr sp) {
    const auto stretches = timeline(records, now, true);
    const WallPoint from = now - std::chrono::days(days);
    json::array events(sp);
    for (const auto& s : stretches) {
        // The stretch in force at the window's start counts from its own start.
        if (s.to <= from && &s != &stretches.back()) continue;
        json::object e(sp);
        e["at"] = utcStamp(s.from);
        e["state"] = s.state ? healthName(*s.state) : std::string_view("unknown");
        e["cause"] = s.cause;
        events.emplace_back(std::move(e));
    }
    json::object uptime(sp), known(sp);
    for (const auto& [name, window] : {std::pair{"1d", std::chrono::days(1)},
                                       {"7d", std::chrono::days(7)},
                                       {"30d", std::chrono::days(30)}}) {
        const auto u = uptimeOver(stretches, now, window);
        uptime[name] = share(u.up);
        known[name] = u.known;
    }
    json::object o(sp);
    o["events"] = std::move(events);
    o["uptime"] = std::move(uptime);
    o["known"] = std::move(known);
    return o;
}

void handleHistory(TunnelHealth& h, const http::Request& r, http::Response& w) {
    const auto days = requestedDays(r);
    if (!days) {
        http::writeError(w, "days must be a whole number from 1 to 90", 400);
        return;
    }
    // The reply's tree in a few large blocks, each a mapping of its own that
    // goes back to the system with the reply (none stays in a worker's heap).
    json::monotonic_resource mr(256 * 1024);
    h.withRecords([&](const std::vector<HistoryRecord>& records) {
        http::writeJSON(w, 200, historyJson(records, WallClock::now(), *days, &mr));
    });
}

}  // namespace tui::tunnel

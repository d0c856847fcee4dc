#include "tunnel/health_endpoints.h"

#include <boost/json/array.hpp>

#include "base/strings.h"
#include "http/replies.h"
#include "tunnel/metrics.h"

namespace tui::tunnel {

namespace json = boost::json;

namespace {

json::value share(std::optional<double> v) {
    return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

void handleHealth(TunnelHealth& h, const http::Request&, http::Response& w) {
    h.connectionsRead(metricConnections());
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

json::object historyJson(const std::vector<HistoryRecord>& records, WallPoint now, int days) {
    const auto stretches = timeline(records, now, true);
    const WallPoint from = now - std::chrono::days(days);
    json::array events;
    for (const auto& s : stretches) {
        // The stretch in force at the window's start counts from its own start.
        if (s.to <= from && &s != &stretches.back()) continue;
        json::object e;
        e["at"] = utcStamp(s.from);
        e["state"] = s.state ? healthName(*s.state) : std::string_view("unknown");
        e["cause"] = s.cause;
        events.emplace_back(std::move(e));
    }
    json::object uptime, known;
    for (const auto& [name, window] : {std::pair{"1d", std::chrono::days(1)},
                                       {"7d", std::chrono::days(7)},
                                       {"30d", std::chrono::days(30)}}) {
        const auto u = uptimeOver(stretches, now, window);
        uptime[name] = share(u.up);
        known[name] = u.known;
    }
    json::object o;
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
    http::writeJSON(w, 200, historyJson(h.records(), WallClock::now(), *days));
}

}  // namespace tui::tunnel

#include "tunnel/supervision/health_history.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tui::tunnel {

namespace json = boost::json;

namespace {

std::string_view kindName(HistoryRecord::Kind k) {
    switch (k) {
        case HistoryRecord::Kind::start:
            return "start";
        case HistoryRecord::Kind::stop:
            return "stop";
        case HistoryRecord::Kind::alive:
            return "alive";
        case HistoryRecord::Kind::state:
            break;
    }
    return "";
}

std::optional<HistoryRecord> parseLine(std::string_view line) {
    // A line is small: parsed in a buffer of its own, with nothing left behind.
    unsigned char buf[4096];
    json::monotonic_resource mr(buf, sizeof buf);
    json::error_code ec;
    const json::value v = json::parse(line, ec, &mr);
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& o = v.get_object();
    const json::value* at = o.if_contains("at");
    if (!at || !at->is_string()) return std::nullopt;
    auto when = parseUtcStamp(std::string_view(at->get_string()));
    if (!when) return std::nullopt;
    HistoryRecord r;
    r.at = *when;
    if (const json::value* service = o.if_contains("service")) {
        if (!service->is_string()) return std::nullopt;
        const std::string_view s = service->get_string();
        for (auto k :
             {HistoryRecord::Kind::start, HistoryRecord::Kind::stop, HistoryRecord::Kind::alive})
            if (s == kindName(k)) r.kind = k;
        if (r.kind == HistoryRecord::Kind::state) return std::nullopt;
        return r;
    }
    const json::value* state = o.if_contains("state");
    if (!state || !state->is_string()) return std::nullopt;
    auto h = healthNamed(std::string_view(state->get_string()));
    if (!h) return std::nullopt;
    r.state = *h;
    if (const json::value* cause = o.if_contains("cause"); cause && cause->is_string())
        r.cause = std::string(cause->get_string());
    return r;
}

}  // namespace

std::string historyLine(const HistoryRecord& r) {
    json::object o;
    o["at"] = utcStamp(r.at);
    if (r.kind == HistoryRecord::Kind::state) {
        o["state"] = healthName(r.state);
        o["cause"] = r.cause;
    } else {
        o["service"] = kindName(r.kind);
    }
    return json::serialize(o) + "\n";
}

std::vector<HistoryRecord> parseHistory(std::string_view text) {
    std::vector<HistoryRecord> out;
    out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A last line without its line feed is one a power cut tore.
        if (end == std::string_view::npos) break;
        if (auto r = parseLine(text.substr(0, end))) out.push_back(std::move(*r));
        text.remove_prefix(end + 1);
    }
    return out;
}

std::vector<HistoryRecord> compacted(std::vector<HistoryRecord> records, WallPoint now) {
    if (records.size() > keptHistoryLines)
        records.erase(records.begin(),
                      records.end() - static_cast<std::ptrdiff_t>(keptHistoryLines));
    const auto oldest = now - std::chrono::days(historyDays);
    std::erase_if(records, [&](const HistoryRecord& r) { return r.at < oldest; });
    return records;
}

std::vector<Stretch> timeline(const std::vector<HistoryRecord>& records, WallPoint now, bool live) {
    std::vector<Stretch> out;
    out.reserve(records.size() + 1);
    // Opens a stretch at `at`, ending the one before there.
    auto open = [&](WallPoint at, std::optional<Health> state, std::string_view cause) {
        if (!out.empty()) {
            // A clock that went back must not make a stretch end before it began.
            at = std::max(at, out.back().from);
            out.back().to = at;
            if (out.back().state == state && out.back().cause == cause) return;
        }
        out.push_back(Stretch{at, at, state, cause});
    };
    bool running = false;
    std::optional<WallPoint> last;  // the latest line of the running service
    for (const auto& r : records) {
        switch (r.kind) {
            case HistoryRecord::Kind::start:
                // A start without a stop before it: the service ended without
                // a word; what came after its last line is unknown.
                if (running && last) open(*last, std::nullopt, "");
                open(r.at, std::nullopt, "");
                running = true;
                break;
            case HistoryRecord::Kind::stop:
                open(r.at, std::nullopt, "");
                running = false;
                break;
            case HistoryRecord::Kind::alive:
                break;
            case HistoryRecord::Kind::state:
                open(r.at, r.state, r.cause);
                running = true;
                break;
        }
        last = r.at;
    }
    if (running && !live && last) open(*last, std::nullopt, "");
    if (!out.empty()) out.back().to = std::max(now, out.back().from);
    return out;
}

Uptime uptimeOver(const std::vector<Stretch>& stretches, WallPoint now,
                  std::chrono::seconds window) {
    const WallPoint from = now - window;
    std::chrono::nanoseconds known{}, up{};
    for (const auto& s : stretches) {
        if (!s.state || *s.state == Health::inactive) continue;
        const auto a = std::max(s.from, from), b = std::min(s.to, now);
        if (b <= a) continue;
        known += b - a;
        if (isUp(*s.state)) up += b - a;
    }
    Uptime u;
    u.known = std::chrono::duration<double>(known) / std::chrono::duration<double>(window);
    if (known.count() > 0)
        u.up = std::chrono::duration<double>(up) / std::chrono::duration<double>(known);
    return u;
}

}  // namespace tui::tunnel

#include "tunnel/supervision/health.h"

#include <charconv>

namespace tui::tunnel {

std::string_view healthName(Health h) {
    switch (h) {
        case Health::inactive:
            return "inactive";
        case Health::connecting:
            return "connecting";
        case Health::down:
            return "down";
        case Health::degraded:
            return "degraded";
        case Health::healthy:
            return "healthy";
    }
    return "down";
}

std::optional<Health> healthNamed(std::string_view name) {
    for (Health h : allHealth)
        if (healthName(h) == name) return h;
    return std::nullopt;
}

Health healthOf(const HealthFacts& f) {
    if (!f.configured) return Health::inactive;
    if (f.running && f.connections > 0)
        return f.connections >= f.capacity ? Health::healthy : Health::degraded;
    if (f.running && !f.heldThisRun && f.runAge < connectingFor) return Health::connecting;
    return Health::down;
}

std::optional<std::int64_t> offeredConnections(std::string_view line) {
    constexpr std::string_view said = "HA connections but I can give you at most ";
    const auto at = line.find(said);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = line.data() + at + said.size();
    const char* last = line.data() + line.size();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end == first || n < 1 || end == last || *end != '.')
        return std::nullopt;
    return n;
}

}  // namespace tui::tunnel

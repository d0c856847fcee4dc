// The tunnel's health in Cloudflare's words, decided in one place from the
// run and the count of live connections:
//   inactive    no token saved;
//   connecting  within the first 30 s of a run that has not held a
//               connection yet (before down);
//   down        a token is saved and no connection is held otherwise;
//   degraded    at least one connection, fewer than the connector can hold
//               (4, or the N of "You requested 4 HA connections but I can
//               give you at most N.");
//   healthy     that many.
// Pure: the caller gives the facts and the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tui::tunnel {

enum class Health { inactive, connecting, down, degraded, healthy };

inline constexpr Health allHealth[] = {Health::inactive, Health::connecting, Health::down,
                                       Health::degraded, Health::healthy};

std::string_view healthName(Health h);
std::optional<Health> healthNamed(std::string_view name);
// Healthy and degraded: the tunnel carries traffic.
constexpr bool isUp(Health h) {
    return h == Health::healthy || h == Health::degraded;
}

// The connections a connector asks the edge for.
inline constexpr std::int64_t haConnections = 4;
// A run younger than this that has held nothing yet is still connecting.
inline constexpr auto connectingFor = std::chrono::seconds(30);

struct HealthFacts {
    bool configured = false;            // a token is saved
    bool running = false;               // a connector runs
    bool heldThisRun = false;           // this run has held a connection
    std::chrono::nanoseconds runAge{};  // since the run started
    std::int64_t connections = 0;       // live now
    std::int64_t capacity = haConnections;
};

Health healthOf(const HealthFacts& f);

// N of "You requested 4 HA connections but I can give you at most N.";
// nothing for other lines.
std::optional<std::int64_t> offeredConnections(std::string_view line);

}  // namespace tui::tunnel

// When the tunnel's state is worth a message: the pure rule.
//
// `down` once the tunnel has held no live connection for `after`, counted
// from the first state without one (connecting and down alike: a connector
// that restarts every few seconds never resets it), told once per outage;
// `recovered` when a connection comes back after a told `down`, with how
// long the outage lasted; `degraded` once the tunnel has been degraded for
// `after`. `inactive` (no token) is no outage: it ends every count untold.
//
// Pure: the caller gives each state seen, in order, with the times it was
// seen at, and asks at `due()`.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "alerts/message.h"
#include "tunnel/supervision/health.h"

namespace tui::alerts {

using Steady = std::chrono::steady_clock;

struct Seen {
    tunnel::Health state = tunnel::Health::inactive;
    std::string cause;
    std::int64_t connections = 0;
};

class AlertRule {
  public:
    explicit AlertRule(std::chrono::minutes after) : after_(after) {}
    void setAfter(std::chrono::minutes after) { after_ = after; }

    // A state seen at these times; what it tells at once (a recovery).
    std::vector<Message> observe(const Seen& s, Steady::time_point steady, WallPoint wall);
    // When a count ends, if one runs.
    std::optional<Steady::time_point> due() const;
    // What the counts that have ended by `steady` tell.
    std::vector<Message> poll(Steady::time_point steady, WallPoint wall);

  private:
    struct Spell {
        Steady::time_point steady{};
        WallPoint wall{};
        bool told = false;
    };
    std::chrono::minutes after_;
    Seen last_;
    std::string cause_;              // the latest cause of the outage
    std::optional<Spell> notUp_;     // no live connection since
    std::optional<Spell> degraded_;  // degraded since
};

// When a heartbeat target pings next: at once when the tunnel comes up,
// then every `every` while it stays up; never while it is not. `last` is the
// latest ping of the current up spell, if any.
std::optional<Steady::time_point> nextPing(bool up, std::optional<Steady::time_point> last,
                                           std::chrono::minutes every, Steady::time_point upSince);

}  // namespace tui::alerts

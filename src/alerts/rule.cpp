/*
 * Follows the tunnel through two spells, one without a connection and one degraded, of which at
 * most one runs at a time. `observe` starts and ends them, `due` says when the running one has
 * lasted long enough, and `poll` then tells it once. Waits use the steady clock, while stamps and
 * the outage's length use the wall clock.
 */
#include "alerts/rule.h"

namespace tui::alerts {

using tunnel::Health;

std::vector<Message> AlertRule::observe(const Seen& s, Steady::time_point steady, WallPoint wall) {
    std::vector<Message> out;
    last_ = s;
    if (s.state == Health::inactive) {
        notUp_.reset();
        degraded_.reset();
        cause_.clear();
        return out;
    }
    if (!tunnel::isUp(s.state)) {
        // Only the first such state starts the count; later ones leave it running.
        if (!notUp_) notUp_ = Spell{steady, wall, false};
        // An empty cause does not erase a known one.
        if (!s.cause.empty()) cause_ = s.cause;
        degraded_.reset();
        return out;
    }
    // An outage too short to be told ends silently. This must come before the resets below, which
    // clear its start and cause.
    if (notUp_ && notUp_->told) {
        Message m;
        m.event = EventKind::recovered;
        m.at = wall;
        m.state = std::string(tunnel::healthName(s.state));
        m.cause = cause_;
        m.downSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(wall - notUp_->wall).count();
        out.push_back(std::move(m));
    }
    notUp_.reset();
    cause_.clear();
    if (s.state == Health::degraded) {
        if (!degraded_) degraded_ = Spell{steady, wall, false};
    } else {
        degraded_.reset();
    }
    return out;
}

// Adds the current `after_`, so a changed wait also applies to a running count.
std::optional<Steady::time_point> AlertRule::due() const {
    std::optional<Steady::time_point> at;
    if (notUp_ && !notUp_->told) at = notUp_->steady + after_;
    if (degraded_ && !degraded_->told) {
        const auto d = degraded_->steady + after_;
        if (!at || d < *at) at = d;
    }
    return at;
}

std::vector<Message> AlertRule::poll(Steady::time_point steady, WallPoint wall) {
    std::vector<Message> out;
    auto tell = [&](Spell& spell, EventKind event) {
        if (spell.told || steady < spell.steady + after_) return;
        // Keeps the spell out of `due` and later polls.
        spell.told = true;
        Message m;
        m.event = event;
        m.at = wall;
        m.state = std::string(tunnel::healthName(last_.state));
        m.cause = event == EventKind::down ? cause_ : last_.cause;
        m.after = after_.count();
        m.connections = last_.connections;
        out.push_back(std::move(m));
    };
    if (notUp_) tell(*notUp_, EventKind::down);
    if (degraded_) tell(*degraded_, EventKind::degraded);
    return out;
}

std::optional<Steady::time_point> nextPing(bool up, std::optional<Steady::time_point> last,
                                           std::chrono::minutes every, Steady::time_point upSince) {
    if (!up) return std::nullopt;
    // A ping from before this up spell does not count. Up since 10:00 with `every` at 5 minutes:
    // last ping 09:58 gives 10:00, last ping 10:05 gives 10:10.
    if (!last || *last < upSince) return upSince;
    return *last + every;
}

}  // namespace tui::alerts

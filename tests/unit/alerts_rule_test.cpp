#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/outbox.h"
#include "alerts/rule.h"

namespace tui::alerts {
namespace {

using namespace std::chrono_literals;
using tunnel::Health;

// A script of states at seconds from the start; the rule is polled at
// every second in between, as its thread would be at `due()`.
struct Step {
    int at;  // seconds
    Health state;
    const char* cause = "";
    std::int64_t connections = 0;
};

struct Told {
    int at;
    EventKind event;
    std::string cause;
    std::int64_t downSeconds = 0;

    bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Told& t) {
    return os << t.at << "s " << eventName(t.event) << " cause=" << t.cause
              << " down=" << t.downSeconds;
}

std::vector<Told> run(std::vector<Step> steps, int until, std::chrono::minutes after = 3min) {
    AlertRule rule(after);
    const Steady::time_point t0{};
    const WallPoint w0 = WallPoint{} + std::chrono::hours(24 * 365 * 50);
    std::vector<Told> out;
    auto keep = [&](int at, const std::vector<Message>& ms) {
        for (const auto& m : ms) {
            // Whatever is due is told at its due time, never later.
            out.push_back(Told{at, m.event, m.cause, m.downSeconds});
        }
    };
    std::size_t next = 0;
    for (int s = 0; s <= until; ++s) {
        const auto steady = t0 + std::chrono::seconds(s);
        const auto wall = w0 + std::chrono::seconds(s);
        while (next < steps.size() && steps[next].at == s) {
            const Step& st = steps[next++];
            keep(s, rule.observe(Seen{st.state, st.cause, st.connections}, steady, wall));
        }
        if (auto due = rule.due(); due && *due <= steady) keep(s, rule.poll(steady, wall));
        EXPECT_FALSE(rule.due() && *rule.due() < steady) << "a count overdue at " << s;
    }
    return out;
}

TEST(AlertRule, WhenToTell) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int until;
        std::vector<Told> want;
    } cases[] = {
        {"down at after, told once",
         {{0, Health::healthy}, {10, Health::down, "dns-failed"}},
         1000,
         {{190, EventKind::down, "dns-failed"}}},
        {"an outage shorter than after tells nothing, nor its end",
         {{0, Health::healthy}, {10, Health::down}, {189, Health::healthy}},
         600,
         {}},
        {"recovered names the duration and the cause",
         {{0, Health::healthy}, {10, Health::down, "quic-blocked"}, {400, Health::degraded, "", 2}},
         500,
         {{190, EventKind::down, "quic-blocked"},
          {400, EventKind::recovered, "quic-blocked", 390}}},
        {"a connector that keeps restarting: connecting and down alike",
         {{0, Health::connecting},
          {30, Health::down, "dns-failed"},
          {33, Health::connecting},
          {63, Health::down, "dns-failed"},
          {66, Health::connecting},
          {96, Health::down, "dns-failed"},
          {99, Health::connecting},
          {129, Health::down, "dns-failed"},
          {132, Health::connecting},
          {162, Health::down, "dns-failed"},
          {165, Health::connecting},
          {195, Health::down, "dns-failed"}},
         300,
         {{180, EventKind::down, "dns-failed"}}},
        {"the cause is the outage's latest",
         {{0, Health::down, "quic-blocked"}, {50, Health::down, "edge-unreachable"}},
         200,
         {{180, EventKind::down, "edge-unreachable"}}},
        {"no token is no outage and ends the count",
         {{0, Health::down}, {100, Health::inactive}, {150, Health::down}},
         400,
         {{330, EventKind::down, ""}}},
        {"a second outage is told again",
         {{0, Health::down},
          {200, Health::healthy},
          {300, Health::down, "clock-wrong"},
          {700, Health::healthy}},
         800,
         {{180, EventKind::down, ""},
          {200, EventKind::recovered, "", 200},
          {480, EventKind::down, "clock-wrong"},
          {700, EventKind::recovered, "clock-wrong", 400}}},
        {"degraded held for after",
         {{0, Health::healthy}, {10, Health::degraded, "", 2}, {300, Health::healthy}},
         400,
         {{190, EventKind::degraded, ""}}},
        {"degraded that falls down counts the outage afresh",
         {{0, Health::degraded, "", 1}, {100, Health::down}},
         400,
         {{280, EventKind::down, ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.steps, c.until), c.want) << c.name;
}

TEST(AlertRule, AfterOfOneMinute) {
    EXPECT_EQ(run({{0, Health::healthy}, {5, Health::down}}, 200, 1min),
              (std::vector<Told>{{65, EventKind::down, ""}}));
}

TEST(AlertRule, HeartbeatOnlyWhileUp) {
    const Steady::time_point t0{};
    struct Case {
        const char* name;
        bool up;
        std::optional<int> last;  // seconds
        int upSince;
        std::optional<int> want;
    } cases[] = {
        {"down: never", false, 10, 0, std::nullopt},
        {"down and never pinged: never", false, std::nullopt, 0, std::nullopt},
        {"up, not pinged yet: at once", true, std::nullopt, 100, 100},
        {"up: every interval after the last", true, 100, 100, 400},
        {"up again after an outage: at once", true, 100, 500, 500},
    };
    for (const auto& c : cases) {
        auto last = c.last ? std::optional(t0 + std::chrono::seconds(*c.last)) : std::nullopt;
        auto got = nextPing(c.up, last, 5min, t0 + std::chrono::seconds(c.upSince));
        auto want = c.want ? std::optional(t0 + std::chrono::seconds(*c.want)) : std::nullopt;
        EXPECT_EQ(got, want) << c.name;
    }
}

}  // namespace
}  // namespace tui::alerts

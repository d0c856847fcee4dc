// The watchdog's rule on given times: who is restarted, when, and how the
// wait grows and resets.
#include "tunnel/supervision/watchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace tui::tunnel {
namespace {

using namespace std::chrono_literals;

// One metrics read every 30 s from `from` for `count` reads, all counting
// `edges`; the minutes after `t0` at which the rule restarts the run (each
// restart starts the next run at once, as the watchdog's own).
std::vector<double> restartsAt(WatchdogRule& rule, Clock::time_point t0, Clock::duration from,
                               int count, std::int64_t edges) {
    std::vector<double> at;
    for (int i = 0; i < count; ++i) {
        const auto now = t0 + from + i * 30s;
        if (rule.read(now, edges)) {
            at.push_back(std::chrono::duration<double, std::ratio<60>>(now - t0).count());
            rule.started(now, true);
        }
    }
    return at;
}

TEST(WatchdogRule, ARunThatHeldAnEdgeIsRestartedAfterFiveSilentMinutes) {
    const WatchdogTiming timing;
    const Clock::time_point t0{};
    WatchdogRule rule(timing);
    rule.started(t0, false);
    EXPECT_FALSE(rule.read(t0 + 30s, 2));
    // Silent from the read at 1 min on: restarted at 6 min, then after 10,
    // 20, 40 and 60 minutes, and every 60 minutes after that.
    EXPECT_EQ(restartsAt(rule, t0, 1min, 2 * 60 * 5, 0),
              (std::vector<double>{6, 16, 36, 76, 136, 196, 256}));
    EXPECT_EQ(rule.wait(), 60min);
    // An edge resets the wait.
    rule.connected();
    EXPECT_EQ(rule.wait(), 5min);
}

TEST(WatchdogRule, NoRestartWithoutAnEdgeOrBeforeFiveMinutes) {
    const WatchdogTiming timing;
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        std::vector<std::int64_t> reads;  // every 30 s from 30 s on
    };
    const Case cases[] = {
        {"never connected (a wrong token, a blocked port)", std::vector<std::int64_t>(40, 0)},
        {"edges come and go within five minutes",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"four and a half silent minutes", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRule rule(timing);
        rule.started(t0, false);
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_FALSE(rule.read(t0 + (i + 1) * 30s, c.reads[i])) << "read " << i;
    }
}

TEST(WatchdogRule, ANewRunFromElsewhereStartsAfresh) {
    const WatchdogTiming timing;
    const Clock::time_point t0{};
    WatchdogRule rule(timing);
    rule.started(t0, false);
    EXPECT_FALSE(rule.read(t0 + 30s, 1));
    // A token saved: the new run has not held an edge yet.
    rule.started(t0 + 1min, false);
    EXPECT_TRUE(restartsAt(rule, t0, 90s, 40, 0).empty());
}

}  // namespace
}  // namespace tui::tunnel

/*
 * Checks how a tunnel's health is judged, written down and summed up. Most tests are plain
 * arithmetic on fixed times: facts become a state, a state that holds becomes a history record,
 * and records become stretches, uptime shares and reply events. Wall and steady times are passed
 * in by hand, so nothing there sleeps. The last test alone runs the real writer, on a scratch
 * directory with shortened timings, and reads its file back with the parser tested earlier.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "tunnel/endpoints/health_endpoints.h"
#include "tunnel/supervision/health.h"
#include "tunnel/supervision/health_history.h"
#include "tunnel/supervision/tunnel_health.h"
#include "wait_until.h"

namespace tui::tunnel {
namespace {

using namespace std::chrono_literals;
using Kind = HistoryRecord::Kind;

// EXPECT does not leave the function, so a bad stamp fails the test while the caller goes on with
// a default time instead of reading an empty optional.
WallPoint at(const char* stamp) {
    auto t = parseUtcStamp(stamp);
    EXPECT_TRUE(t) << stamp;
    return t.value_or(WallPoint{});
}

TEST(Health, Rule) {
    // The facts are positional: token present, run in progress, a connection held in this run, age
    // of the run, connections now, connections to expect. The rows fix which fact wins: a missing
    // token beats four live connections, and 0 of 4 is connecting at 29 s but down at 30 s, so the
    // limit itself already counts as down.
    struct Case {
        const char* name;
        HealthFacts facts;
        Health want;
    } cases[] = {
        {"no token", {false, true, true, 1h, 4, 4}, Health::inactive},
        {"first seconds of a run", {true, true, false, 5s, 0, 4}, Health::connecting},
        {"connecting wins over down", {true, true, false, 29s, 0, 4}, Health::connecting},
        {"30 s without a connection", {true, true, false, 30s, 0, 4}, Health::down},
        {"a run that held one and lost it", {true, true, true, 5s, 0, 4}, Health::down},
        {"between runs", {true, false, false, 0s, 0, 4}, Health::down},
        {"one of four", {true, true, true, 1h, 1, 4}, Health::degraded},
        {"all four", {true, true, true, 1h, 4, 4}, Health::healthy},
        {"two of the two offered", {true, true, true, 1h, 2, 2}, Health::healthy},
        {"a count without a run", {true, false, true, 0s, 4, 4}, Health::down},
    };
    for (const auto& c : cases) EXPECT_EQ(healthOf(c.facts), c.want) << c.name;
}

TEST(Health, OfferedConnections) {
    // The stamp and the requested 4 are passed over; the number after "at most" is the one
    // returned.
    EXPECT_EQ(offeredConnections(
                  "2027-01-03T07:30:40Z INF You requested 4 HA connections but I can give you at "
                  "most 2."),
              2);
    EXPECT_EQ(offeredConnections("You requested 4 HA connections but I can give you at most x."),
              std::nullopt);
    // Zero gives the same empty result as a missing number, so a caller sees no offer rather than
    // an offer of none.
    EXPECT_EQ(offeredConnections("You requested 4 HA connections but I can give you at most 0."),
              std::nullopt);
    EXPECT_EQ(offeredConnections("INF Registered tunnel connection connIndex=0"), std::nullopt);
}

TEST(UtcTime, ReadsOnlyItsOwnForm) {
    EXPECT_EQ(utcStamp(at("2027-01-03T08:00:05Z")), "2027-01-03T08:00:05Z");
    // Each string breaks one thing: the T, the month, the day, the closing Z, the hour, a digit of
    // the year. 2027-02-30 has the right shape, so it takes a calendar check to refuse it.
    for (const char* bad : {"2027-01-03 08:00:05Z", "2027-13-03T08:00:05Z", "2027-02-30T08:00:05Z",
                            "2027-01-03T08:00:05", "2027-01-03T24:00:00Z", "x027-01-03T08:00:05Z"})
        EXPECT_EQ(parseUtcStamp(bad), std::nullopt) << bad;
}

TEST(HealthHistory, LinesReadBack) {
    // Start, alive and stop records carry Health::down and an empty cause as filler. The parsed
    // records must compare equal to these, so the parser has to fill in the same values.
    const std::vector<HistoryRecord> records = {
        {at("2027-01-01T00:00:00Z"), Kind::start, Health::down, ""},
        {at("2027-01-01T00:00:01Z"), Kind::state, Health::down, "edge-unreachable"},
        {at("2027-01-01T01:00:01Z"), Kind::alive, Health::down, ""},
        {at("2027-01-01T02:00:00Z"), Kind::state, Health::healthy, ""},
        {at("2027-01-01T03:00:00Z"), Kind::stop, Health::down, ""},
    };
    std::string text;
    for (const auto& r : records) text += historyLine(r);
    EXPECT_EQ(
        historyLine(records[1]),
        "{\"at\":\"2027-01-01T00:00:01Z\",\"state\":\"down\",\"cause\":\"edge-unreachable\"}\n");
    EXPECT_EQ(parseHistory(text), records);
    // A torn last line, and lines that are not ours, are left out.
    const std::string torn = text.substr(0, text.size() - 10);
    // Ten bytes are less than the last line, so the cut spoils the stop record alone and the four
    // before it still parse.
    EXPECT_EQ(parseHistory(torn).size(), records.size() - 1);
    // The four bad lines are not JSON, a bad stamp, an unknown state and an unknown service word.
    // They stand first, so the parser must skip them and read on.
    EXPECT_EQ(parseHistory("garbage\n{\"at\":\"x\",\"state\":\"down\"}\n"
                           "{\"at\":\"2027-01-01T00:00:00Z\",\"state\":\"sleepy\"}\n"
                           "{\"at\":\"2027-01-01T00:00:00Z\",\"service\":\"nap\"}\n" +
                           text),
              records);
}

TEST(HealthHistory, KeptToTheNewestAndTheLast90Days) {
    const WallPoint now = at("2027-06-01T00:00:00Z");
    std::vector<HistoryRecord> records;
    // Oldest first, one record a minute. 5001 minutes are about three and a half days, so the age
    // limit drops nothing and the count limit is tested alone. If keptHistoryLines grows past
    // 5001, this loop must grow too.
    for (int i = 0; i < 5001; ++i)
        records.push_back({now - std::chrono::minutes(5001 - i), Kind::state,
                           i % 2 ? Health::healthy : Health::down, ""});
    auto kept = compacted(records, now);
    ASSERT_EQ(kept.size(), keptHistoryLines);
    EXPECT_EQ(kept.back(), records.back());
    // Older than 90 days goes even when few.
    std::vector<HistoryRecord> old = {{now - std::chrono::days(91), Kind::start, Health::down, ""},
                                      {now - std::chrono::days(89), Kind::start, Health::down, ""}};
    // Of the two, the record 91 days old goes and the one 89 days old stays.
    EXPECT_EQ(compacted(old, now).size(), 1u);
}

// Uptime and known time over windows, with the service stopped, crashed and
// back, all on given times.
TEST(HealthHistory, Uptime) {
    const WallPoint day = at("2027-01-10T00:00:00Z");
    auto h = [&](int hours) { return day + std::chrono::hours(hours); };
    // `known` is the known time over the 24 hours, `up` the up time over the known time. For the
    // 12-hour stop, hours 0-6 and 18-24 are known, 12 of 24 = 0.5, and 6 of those 12 were healthy,
    // again 0.5. For the crash, 0-3 and 9-24 are known, 18 of 24 = 0.75, all of it up.
    struct Case {
        const char* name;
        std::vector<HistoryRecord> records;
        // True lets the last state run on to the time of reading; false ends it at the last line,
        // here the alive line at hour 12.
        bool live;
        std::optional<double> up;
        double known;  // of the last day
    } cases[] = {
        {"healthy all day",
         {{h(-1), Kind::start, Health::down, ""}, {h(-1), Kind::state, Health::healthy, ""}},
         true,
         1.0,
         1.0},
        {"down half the known time",
         {{h(0), Kind::start, Health::down, ""},
          {h(0), Kind::state, Health::healthy, ""},
          {h(12), Kind::state, Health::down, "edge-unreachable"}},
         true,
         0.5,
         1.0},
        {"degraded counts as up",
         {{h(0), Kind::start, Health::down, ""}, {h(0), Kind::state, Health::degraded, ""}},
         true,
         1.0,
         1.0},
        {"stopped for 12 hours: unknown, not down",
         {{h(0), Kind::start, Health::down, ""},
          {h(0), Kind::state, Health::healthy, ""},
          {h(6), Kind::stop, Health::down, ""},
          {h(18), Kind::start, Health::down, ""},
          {h(18), Kind::state, Health::down, ""}},
         true,
         0.5,
         0.5},
        {"a crash: unknown from the last line to the next start",
         {{h(0), Kind::start, Health::down, ""},
          {h(0), Kind::state, Health::healthy, ""},
          {h(3), Kind::alive, Health::down, ""},
          {h(9), Kind::start, Health::down, ""},
          {h(9), Kind::state, Health::healthy, ""}},
         true,
         1.0,
         0.75},
        {"no token is not known",
         {{h(0), Kind::start, Health::down, ""},
          {h(0), Kind::state, Health::inactive, ""},
          {h(18), Kind::state, Health::healthy, ""}},
         true,
         1.0,
         0.25},
        {"read after the writer stopped without a word",
         {{h(0), Kind::start, Health::down, ""},
          {h(0), Kind::state, Health::healthy, ""},
          {h(12), Kind::alive, Health::down, ""}},
         false,
         1.0,
         0.5},
        {"nothing known", {}, true, std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        const auto u = uptimeOver(timeline(c.records, h(24), c.live), h(24), 24h);
        // Exact comparison works because the expected shares, 0.5 and 1.0, have exact binary
        // forms. With nothing known the share is empty, not zero.
        EXPECT_EQ(u.up, c.up) << c.name;
        EXPECT_DOUBLE_EQ(u.known, c.known) << c.name;
    }
}

TEST(HealthHistory, ReplyEvents) {
    const WallPoint now = at("2027-01-10T09:00:00Z");
    const std::vector<HistoryRecord> records = {
        {at("2027-01-01T00:00:00Z"), Kind::start, Health::down, ""},
        {at("2027-01-01T00:00:00Z"), Kind::state, Health::healthy, ""},
        {at("2027-01-09T10:00:00Z"), Kind::state, Health::down, "dns-failed"},
        {at("2027-01-09T10:30:00Z"), Kind::alive, Health::down, ""},
        {at("2027-01-09T11:00:00Z"), Kind::start, Health::down, ""},
        {at("2027-01-09T11:00:00Z"), Kind::state, Health::healthy, ""},
    };
    // One day back from now starts the window at 09:00 on the 9th. The healthy stretch already
    // running then keeps its own start on the 1st and is not cut to the window.
    auto o = historyJson(records, now, 1);
    // The stretch in force at the window's start, then each change.
    EXPECT_EQ(boost::json::serialize(o["events"]),
              "[{\"at\":\"2027-01-01T00:00:00Z\",\"state\":\"healthy\",\"cause\":\"\"},"
              "{\"at\":\"2027-01-09T10:00:00Z\",\"state\":\"down\",\"cause\":\"dns-failed\"},"
              "{\"at\":\"2027-01-09T10:30:00Z\",\"state\":\"unknown\",\"cause\":\"\"},"
              "{\"at\":\"2027-01-09T11:00:00Z\",\"state\":\"healthy\",\"cause\":\"\"}]");
    // The start at 11:00 has no stop before it, so the time since the alive line at 10:30 is
    // unknown: half an hour of the 24.
    EXPECT_DOUBLE_EQ(o["known"].at("1d").as_double(), 23.5 / 24);
    // Up from 09:00 to 10:00 and from 11:00 to 09:00 the next day, 1 + 22 = 23 of the 23.5 known
    // hours.
    EXPECT_DOUBLE_EQ(o["uptime"].at("1d").as_double(), 23.0 / 23.5);
}

// A change reaches the history once it has held 10 s; one undone sooner
// never happened, and the state keeps the time it began.
TEST(HealthChanges, Flapping) {
    HealthChanges c(10s);
    const WallPoint wall = at("2027-01-10T00:00:00Z");
    // Steady time decides how long a state has held; wall time only goes into the record. Both
    // advance by hand here.
    const Clock::time_point t0{};
    c.observe(Health::connecting, "", 0, wall, t0);
    EXPECT_EQ(c.take(t0 + 9s), std::nullopt);
    // A new state replaces the one still waiting and starts the 10 s again, so this one falls due
    // at 15 s and connecting is never written.
    c.observe(Health::healthy, "", 4, wall + 5s, t0 + 5s);
    EXPECT_EQ(c.take(t0 + 14s), std::nullopt);
    auto first = c.take(t0 + 15s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, Health::healthy);
    EXPECT_EQ(first->at, wall + 5s);
    // Taking the change leaves nothing pending, hence no due time.
    EXPECT_EQ(c.due(), std::nullopt);

    // Down for 3 s and back: nothing to write, and healthy since as before.
    c.observe(Health::down, "edge-unreachable", 0, wall + 100s, t0 + 100s);
    // Going back to the state last written cancels the pending change, so even 97 s later there is
    // nothing to take.
    c.observe(Health::healthy, "", 4, wall + 103s, t0 + 103s);
    EXPECT_EQ(c.take(t0 + 200s), std::nullopt);
    EXPECT_EQ(c.now().since, wall + 5s);

    // Down for good: written with the time it began and its cause.
    c.observe(Health::down, "edge-unreachable", 0, wall + 300s, t0 + 300s);
    // Exactly 10 s is enough. The record still carries 300 s, when the state began, not 310 s,
    // when it was taken.
    auto down = c.take(t0 + 310s);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, (HistoryRecord{wall + 300s, Kind::state, Health::down, "edge-unreachable"}));
}

// The writer over its file: a start line, the first state once it has held,
// the heartbeat while nothing changes, a stop line; a torn last line found at
// start stays a line of its own.
TEST(TunnelHealth, WritesItsHistory) {
    // The process id keeps test processes that run at once out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tunnel-health-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "tunnel-history.jsonl").string();
    {
        std::ofstream torn(path);
        torn << "{\"at\":\"2027-";
    }
    // No token file is ever put into the directory, which is why the state expected below is
    // inactive.
    Manager m(dir.string(), dir.string(), (dir / "tunnel-token").string(),
              (dir / "cloudflared").string());
    HealthTiming timing;
    timing.hold = 50ms;
    timing.heartbeat = 100ms;
    TunnelHealth h(m, path, timing);
    ASSERT_TRUE(h.start());
    auto count = [&](Kind kind) {
        std::size_t n = 0;
        h.withRecords([&](const std::vector<HistoryRecord>& rs) {
            for (const auto& r : rs) n += r.kind == kind;
        });
        return n;
    };
    // Waiting for two heartbeats gives a wrongly repeated state line time to show up.
    ASSERT_TRUE(waitUntil([&] { return count(Kind::alive) >= 2 && count(Kind::state) == 1; }));
    EXPECT_EQ(h.current().state, Health::inactive);
    // The file is read after the stop, since the stop line must be in it.
    h.stop();
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto records = parseHistory(text);
    // At least start, one state, two alive and stop. ASSERT also keeps front() and back() off an
    // empty vector.
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records.front().kind, Kind::start);
    EXPECT_EQ(records.back().kind, Kind::stop);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const HistoryRecord& r) { return r.kind == Kind::state; }),
              1);
    // The writer ended the torn fragment with a line feed before its own first line. Without it
    // the start record would be glued to the fragment and lost to the parser.
    EXPECT_TRUE(text.starts_with("{\"at\":\"2027-\n{"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tui::tunnel

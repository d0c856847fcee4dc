// The tunnel's history on disk (etc/tunnel-history.jsonl, 0600): one JSON
// object a line, appended and flushed, in time order.
//   {"at":"<UTC>","state":"healthy","cause":""}   a change of state, from `at` on
//   {"at":"<UTC>","service":"start"}               the service started
//   {"at":"<UTC>","service":"stop"}                it stopped cleanly
//   {"at":"<UTC>","service":"alive"}               hourly, while it runs
// A line that does not read as one of these (a torn last line after a power
// cut) is skipped. What the service did not see is unknown: before the first
// line, from a clean stop to the next start, and from the last line before a
// crash (a start without a stop before it) to that start.
//
// The reading side is pure: records, the timeline they make, and the uptime
// arithmetic over it, all on times the caller gives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"
#include "tunnel/supervision/health.h"

namespace tui::tunnel {

using WallPoint = WallClock::time_point;

struct HistoryRecord {
    enum class Kind { state, start, stop, alive };
    WallPoint at{};
    Kind kind = Kind::state;
    Health state = Health::down;  // for Kind::state
    std::string cause;            // a hint id, or empty

    bool operator==(const HistoryRecord&) const = default;
};

// The line for a record, with its line feed.
std::string historyLine(const HistoryRecord& r);
// Every well-formed line of the file, in file order.
std::vector<HistoryRecord> parseHistory(std::string_view text);

// The file is kept to its newest lines: past maxHistoryLines it is rewritten
// to the newest keptHistoryLines, and lines older than historyDays go then.
inline constexpr std::size_t maxHistoryLines = 5000;
inline constexpr std::size_t keptHistoryLines = 4000;
inline constexpr int historyDays = 90;
// What the file may hold: the lines above with room to spare.
inline constexpr std::size_t maxHistoryBytes = 2 * 1024 * 1024;

// The records a rewrite keeps.
std::vector<HistoryRecord> compacted(std::vector<HistoryRecord> records, WallPoint now);

// A stretch of time in one state; no state: unknown.
struct Stretch {
    WallPoint from{}, to{};
    std::optional<Health> state;
    std::string_view cause;  // the record's: the records outlive their stretches
};

// The stretches from the first record to `now`, in order and without gaps.
// `live`: the service writing these records runs now, so its last state
// holds until `now`; otherwise the time after the last record is unknown.
std::vector<Stretch> timeline(const std::vector<HistoryRecord>& records, WallPoint now, bool live);

struct Uptime {
    std::optional<double> up;  // of the known time, healthy or degraded; none if nothing known
    double known = 0;          // of the window, known (a token saved, the service running)
};

// Over the window [now - window, now].
Uptime uptimeOver(const std::vector<Stretch>& stretches, WallPoint now,
                  std::chrono::seconds window);

}  // namespace tui::tunnel

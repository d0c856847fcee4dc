// The tunnel's health as it happens, and its history on disk.
//
// The state (health.h) is worked out again at each run event of the manager
// (a start, an end, an edge connection registered or lost, a token saved),
// at each read of the connector's listener that it is told of (the
// watchdog's every 30 s while a run goes on, and the status and health
// replies' own), and once when a run's first 30 s without a connection are
// over. A change is written to the history (health_history.h) once the new
// state has held for 10 s, with the time it began and its cause (the first
// error hint), so that flapping stays out. A `start` line at start, a `stop`
// line at a clean stop and an `alive` line every hour while the service runs:
// nothing else is written while the state holds.
//
// One background thread (base/background_thread.h), which sleeps until the
// next of: a change's 10 s, a run's 30 s, the hour, a new state, or the stop. `mu_` guards the
// fields below it; it is never held while the manager is asked (its calls take the manager's lock)
// nor while the file is written (the thread writes outside it, one writer).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/background_thread.h"
#include "base/error.h"
#include "tunnel/supervision/health.h"
#include "tunnel/supervision/health_history.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

// The tunnel's state as the service sees it now.
struct HealthNow {
    Health state = Health::inactive;
    WallPoint since{};  // when this state began
    std::string cause;  // the first error hint, when not healthy
    std::int64_t connections = 0;
};

// Which changes reach the history: one that has held for `hold`; one undone
// sooner never happened. Pure: it is given the times.
class HealthChanges {
  public:
    explicit HealthChanges(Clock::duration hold) : hold_(hold) {}
    // The state worked out at these times.
    void observe(Health h, std::string cause, std::int64_t connections, WallPoint wall,
                 Clock::time_point steady);
    const HealthNow& now() const { return now_; }
    // When the change not yet written is due, if there is one.
    std::optional<Clock::time_point> due() const;
    // The change to write, once it has held long enough.
    std::optional<HistoryRecord> take(Clock::time_point steady);

  private:
    Clock::duration hold_;
    bool observed_ = false;
    HealthNow now_;
    std::optional<HealthNow> written_;
    std::optional<Clock::time_point> unwrittenAt_;
};

struct HealthTiming {
    Clock::duration hold = std::chrono::seconds(10);
    Clock::duration heartbeat = std::chrono::hours(1);
    std::function<WallPoint()> wall = [] { return WallClock::now(); };
};

class TunnelHealth {
  public:
    // Hears the manager's run events from here on: build it before the
    // supervisor starts.
    TunnelHealth(Manager& m, std::string historyPath, HealthTiming timing = {});
    ~TunnelHealth();
    TunnelHealth(const TunnelHealth&) = delete;
    TunnelHealth& operator=(const TunnelHealth&) = delete;

    // Reads the history (rewriting it when it has grown past its limits),
    // writes the `start` line and starts the thread. A history that cannot
    // be written is logged once; the state is still followed.
    Expected<void> start();
    // Writes the `stop` line; the thread ends. Later calls change nothing.
    void stop();

    // A read of the connector's listener counted `connections`.
    void connectionsRead(std::int64_t connections);
    // The manager it follows: where the listener is read (metrics.h).
    Manager& manager() const { return m_; }

    // Told each change of the state as soon as it is seen (before the 10 s
    // that the history waits), on the thread that saw it, outside every lock
    // of ours. Added before start().
    using ChangeObserver = std::function<void(const HealthNow& now)>;
    void addChangeObserver(ChangeObserver fn) { observers_.push_back(std::move(fn)); }

    using Now = HealthNow;
    Now current();

    // Runs `fn` on the history as the file holds it now (kept in memory as
    // it is written), under a read lock of its own.
    void withRecords(const std::function<void(const std::vector<HistoryRecord>&)>& fn) const;
    const std::string& historyPath() const { return path_; }

  private:
    void onRun(RunEvent event, std::uint64_t run);
    // Works the state out again from the facts; mu_ must not be held.
    void evaluate();
    void loop(WakeChannel& channel);
    void append(const HistoryRecord& r);

    Manager& m_;
    const std::string path_;
    std::vector<ChangeObserver> observers_;  // fixed before start()
    const HealthTiming timing_;

    mutable std::mutex mu_;  // guards the fields below
    bool started_ = false;
    bool stopped_ = false;
    bool running_ = false;  // a run goes on
    bool held_ = false;     // this run has held a connection
    Clock::time_point runStart_{};
    std::int64_t connections_ = 0;
    HealthChanges changes_;
    bool observedOnce_ = false;
    std::optional<Clock::time_point> recheck_;  // a run's connecting time ends
    bool tornTail_ = false;                     // the file's last line lacks its LF
    std::size_t lines_ = 0;
    // The file's records, as read at start and appended since; only the one
    // writer (start, the thread, stop: one after the other) changes them.
    mutable std::shared_mutex recordsMu_;
    std::vector<HistoryRecord> records_;  // guarded by recordsMu_
    bool writeFailed_ = false;
    BackgroundThread thread_;  // last: stopped before what it touches goes
};

}  // namespace tui::tunnel

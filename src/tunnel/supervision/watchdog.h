// The watchdog for a connector that stops connecting without ending (a known
// fault after a network loss): the supervisor never notices, as the process
// never ends. While a connector runs, one metrics read every 30 s (none while
// none runs). When a run that has held an edge connection holds none for 5
// minutes in a row, it is stopped and started again at once, with one log
// line. Each further such restart waits twice as long (10, 20, 40, at most 60
// minutes); an edge connection resets the wait, so a network that is down
// costs at most one restart an hour.
//
// One thread, woken by the manager's run events and its own 30 s timer; the
// rule itself (WatchdogRule) works on times it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/background_thread.h"
#include "base/error.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

struct WatchdogTiming {
    Clock::duration readEvery = std::chrono::seconds(30);
    Clock::duration firstWait = std::chrono::minutes(5);
    Clock::duration longestWait = std::chrono::minutes(60);
};

class WatchdogRule {
  public:
    explicit WatchdogRule(const WatchdogTiming& timing)
        : timing_(timing), wait_(timing.firstWait) {}
    // A run started; `ours` when the watchdog's own restart started it (the
    // new run carries on the one that held an edge).
    void started(Clock::time_point at, bool ours);
    // An edge connection registered, or a metrics read that counted one.
    void connected();
    // One metrics read; true when the run is to be restarted now.
    bool read(Clock::time_point at, std::int64_t edges);
    // How long the run must go without an edge before a restart.
    Clock::duration wait() const { return wait_; }

  private:
    WatchdogTiming timing_;
    bool armed_ = false;  // the run (or the one it carries on) held an edge
    std::optional<Clock::time_point> silentSince_;
    Clock::duration wait_;
};

class Watchdog {
  public:
    // `metrics` counts the connector's edge connections (the metrics read).
    explicit Watchdog(Manager& m, WatchdogTiming timing = {},
                      std::function<std::int64_t()> metrics = {});
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Hears the manager's run events and starts the thread.
    Expected<void> start();
    void stop();

    // Restarts it made since the service started.
    std::uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }

  private:
    void onRun(RunEvent event, std::uint64_t run);
    void loop(WakeChannel& channel);

    Manager& m_;
    const WatchdogTiming timing_;
    const std::function<std::int64_t()> metrics_;
    std::mutex mu_;            // guards run_, restarting_ and rule_
    std::uint64_t run_ = 0;    // the run going on now, 0 while none runs
    bool restarting_ = false;  // the next start is the watchdog's own
    std::atomic<std::uint64_t> restarts_{0};
    WatchdogRule rule_;
    BackgroundThread thread_;  // woken by every run event
};

}  // namespace tui::tunnel

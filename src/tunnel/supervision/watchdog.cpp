/*
 * Restarts a connector run that has lost its edge connections for too long. Run events enter
 * through onRun(), which updates the rule and run_ and wakes the thread; loop() reads the metrics
 * on its timer and asks the rule for a verdict. restarting_ joins the two: loop() sets it before
 * the restart, and the next started event uses it up to tell the rule whose restart it was.
 */
#include "tunnel/supervision/watchdog.h"

#include <string>

#include "base/log.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/supervision/connector_reads.h"

namespace tui::tunnel {

void WatchdogRule::started(Clock::time_point at, bool ours) {
    // Our restart's run is silent from its start on until it connects; any
    // other start (a token, an update, a crash) begins afresh.
    if (!ours) armed_ = false;
    // wait_ is left alone: our own restart keeps the doubled wait, and an unarmed rule gets
    // firstWait from connected() before read() can use it.
    silentSince_ = ours ? std::optional(at) : std::nullopt;
}

void WatchdogRule::connected() {
    armed_ = true;
    silentSince_.reset();
    wait_ = timing_.firstWait;
}

bool WatchdogRule::read(Clock::time_point at, std::int64_t edges) {
    if (edges > 0) {
        connected();
        return false;
    }
    if (!armed_) return false;
    // Silence counts from the first read without an edge, not from the loss itself. With a 5
    // minute wait, a first empty read at 10:00 gives a restart at the read at or after 15:00.
    if (!silentSince_) silentSince_ = at;
    if (at - *silentSince_ < wait_) return false;
    wait_ = std::min(wait_ * 2, timing_.longestWait);
    silentSince_.reset();
    return true;
}

Watchdog::Watchdog(Manager& m, WatchdogTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      timing_(timing),
      metrics_(metrics ? std::move(metrics) : [&m] { return metricConnections(m); }),
      rule_(timing) {}

Watchdog::~Watchdog() {
    stop();
}

Expected<void> Watchdog::start() {
    m_.addRunObserver([this](RunEvent e, std::uint64_t run) { onRun(e, run); });
    // Named for ps and top, and for the benchmark that counts its wake-ups.
    return thread_.start("start the connector watchdog", "watchdog",
                         [this](WakeChannel& channel) { loop(channel); });
}

void Watchdog::stop() {
    thread_.join();
}

void Watchdog::onRun(RunEvent event, std::uint64_t run) {
    {
        std::lock_guard lock(mu_);
        switch (event) {
            case RunEvent::started:
                // The rule subtracts these times from those loop() passes to read(), so both must
                // come from the manager's clock.
                rule_.started(m_.now(), restarting_);
                restarting_ = false;
                run_ = run;
                break;
            case RunEvent::connected:
                if (run == run_) rule_.connected();
                break;
            case RunEvent::ended:
                // A late end of an earlier run must not clear the run that has replaced it.
                if (run == run_) run_ = 0;
                break;
            case RunEvent::tokenChanged:
            case RunEvent::disconnected:
                break;
            case RunEvent::tokenRefused:
            case RunEvent::argumentsRefused:
                return;
        }
    }
    thread_.wake();
}

void Watchdog::loop(WakeChannel& channel) {
    std::uint64_t run = 0;    // the run the next read is for
    Clock::time_point due{};  // and when it is
    for (;;) {
        {
            // The next read comes 30 s into a run, unless it ends or another
            // begins first.
            std::lock_guard lock(mu_);
            // Only a change of run moves the due time; a wake for the same run, such as a lost
            // edge, leaves the read where it was.
            if (run_ != run) {
                run = run_;
                due = Clock::now() + timing_.readEvery;
            }
        }
        const auto event = run == 0 ? channel.wait() : channel.waitUntil(due);
        if (event == WakeChannel::Event::stop) return;
        if (event == WakeChannel::Event::wake) continue;
        const std::int64_t edges = metrics_();
        std::unique_lock lock(mu_);
        // The metrics were read without the lock, so the count may belong to a run that is over;
        // it is then dropped.
        if (channel.stopped() || run_ != run) continue;
        due = Clock::now() + timing_.readEvery;
        // Taken before read(), which doubles the wait when it asks for a restart; the log line
        // needs the one that has passed.
        const auto wait = rule_.wait();
        if (!rule_.read(m_.now(), edges)) continue;
        restarting_ = true;
        lock.unlock();
        logLine("Restarted cloudflared: no edge connection for " +
                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(wait).count()) +
                " minutes");
        restarts_.fetch_add(1, std::memory_order_relaxed);
        m_.restart();
    }
}

}  // namespace tui::tunnel

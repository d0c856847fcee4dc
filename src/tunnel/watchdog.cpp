#include "tunnel/watchdog.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "base/log.h"
#include "tunnel/metrics.h"

namespace tui::tunnel {

void WatchdogRule::started(Clock::time_point at, bool ours) {
    // Our restart's run is silent from its start on until it connects; any
    // other start (a token, an update, a crash) begins afresh.
    if (!ours) armed_ = false;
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
    if (!silentSince_) silentSince_ = at;
    if (at - *silentSince_ < wait_) return false;
    wait_ = std::min(wait_ * 2, timing_.longestWait);
    silentSince_.reset();
    return true;
}

Watchdog::Watchdog(Manager& m, WatchdogTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      timing_(timing),
      metrics_(metrics ? std::move(metrics) : [] { return metricConnections(); }),
      rule_(timing) {}

Watchdog::~Watchdog() {
    stop();
}

Expected<void> Watchdog::start() {
    m_.addRunObserver([this](RunEvent e, std::uint64_t run) { onRun(e, run); });
    try {
        thread_ = std::thread(&Watchdog::loop, this);
        // Named for ps and top, and for the benchmark that counts its wake-ups.
        ::pthread_setname_np(thread_.native_handle(), "watchdog");
    } catch (const std::system_error& e) {
        return fail(std::string("start the connector watchdog: ") + e.what());
    }
    return {};
}

void Watchdog::stop() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watchdog::onRun(RunEvent event, std::uint64_t run) {
    {
        std::lock_guard lock(mu_);
        switch (event) {
            case RunEvent::started:
                rule_.started(m_.now(), restarting_);
                restarting_ = false;
                run_ = run;
                break;
            case RunEvent::connected:
                if (run == run_) rule_.connected();
                break;
            case RunEvent::ended:
                if (run == run_) run_ = 0;
                break;
            case RunEvent::tokenChanged:
                break;
        }
    }
    cv_.notify_all();
}

void Watchdog::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || run_ != 0; });
        if (quit_) return;
        const std::uint64_t run = run_;
        // The next read, unless the run ends or another begins first.
        if (cv_.wait_for(lock, timing_.readEvery, [&] { return quit_ || run_ != run; })) continue;
        lock.unlock();
        const std::int64_t edges = metrics_();
        lock.lock();
        if (quit_ || run_ != run) continue;
        const auto wait = rule_.wait();
        if (!rule_.read(m_.now(), edges)) continue;
        restarting_ = true;
        lock.unlock();
        logLine("Restarted cloudflared: no edge connection for " +
                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(wait).count()) +
                " minutes");
        m_.restart();
        lock.lock();
    }
}

}  // namespace tui::tunnel

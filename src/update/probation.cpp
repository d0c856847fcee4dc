#include "update/probation.h"

#include <atomic>
#include <system_error>

#include "alerts/alerts.h"
#include "base/log.h"
#include "tunnel/metrics.h"
#include "update/install.h"
#include "update/release.h"

namespace tui::update {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Probation*> current{nullptr};

}  // namespace

void setProbation(Probation* p) {
    current.store(p);
}
Probation* probation() {
    return current.load();
}

Probation::Probation(tunnel::Manager& m, Executables& files, ProbationTiming timing,
                     std::function<std::int64_t()> metrics)
    : m_(m),
      files_(files),
      timing_(std::move(timing)),
      metrics_(metrics ? std::move(metrics) : [] { return tunnel::metricConnections(); }) {}

Probation::~Probation() {
    stop();
}

Expected<void> Probation::start() {
    m_.addRunObserver([this](tunnel::RunEvent e, std::uint64_t run) { onRun(e, run); });
    try {
        thread_ = std::thread(&Probation::run, this);
    } catch (const std::system_error& e) {
        return fail(std::string("start the update probation: ") + e.what());
    }
    return {};
}

void Probation::stop() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
        verdict_.reset();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Probation::begin(std::string previousVersion, std::string newVersion,
                      std::uint64_t runsBefore) {
    {
        std::lock_guard lock(mu_);
        if (quit_) return;
        verdict_.emplace(Clock::now(), timing_);
        runsBefore_ = runsBefore;
        ++generation_;
        oldVersion_ = std::move(previousVersion);
        newVersion_ = std::move(newVersion);
    }
    cv_.notify_all();
}

void Probation::installed(const std::string& newVersion, std::uint64_t runsBefore) {
    if (files_.previousProven())
        begin(files_.history().state().previous, newVersion, runsBefore);
    else
        end();
}

void Probation::end() {
    {
        std::lock_guard lock(mu_);
        verdict_.reset();
        ++generation_;
    }
    cv_.notify_all();
}

bool Probation::active() const {
    std::lock_guard lock(mu_);
    return verdict_.has_value();
}

void Probation::onRun(tunnel::RunEvent event, std::uint64_t run) {
    if (event == tunnel::RunEvent::tokenChanged) return end();
    {
        std::lock_guard lock(mu_);
        if (!verdict_ || run <= runsBefore_) return;
        if (event == tunnel::RunEvent::started) verdict_->started(Clock::now());
        if (event == tunnel::RunEvent::connected) verdict_->connected();
    }
    cv_.notify_all();
}

void Probation::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || verdict_; });
        if (quit_) return;
        if (verdict_->kept()) {
            verdict_.reset();
            continue;
        }
        const auto gen = generation_;
        const auto deadline = verdict_->deadline();
        // A start moves the deadline: wait again for the new one.
        if (cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        if (quit_ || !verdict_ || gen != generation_ || verdict_->kept() ||
            Clock::now() < verdict_->deadline())
            continue;
        // One metrics read decides for a connector that connected without
        // saying so in a line we know.
        lock.unlock();
        const std::int64_t edges = metrics_();
        lock.lock();
        if (quit_ || !verdict_ || gen != generation_) continue;
        if (edges > 0) {
            verdict_.reset();
            continue;
        }
        // The rollback replaces the executable, so it waits for an update
        // that runs now (only tried: an update takes `mu_` under its lock).
        // An installation begins a new probation; a check that installs
        // nothing leaves the rollback due.
        auto updating = tryUpdateLock();
        if (!updating.owns_lock()) {
            cv_.wait_for(lock, timing_.lockRetry);
            continue;
        }
        if (gen != generation_ || !verdict_) continue;
        verdict_.reset();
        const std::string oldVersion = oldVersion_, newVersion = newVersion_;
        lock.unlock();
        rollBack(oldVersion, newVersion);
        updating.unlock();
        lock.lock();
    }
}

// Called with the update lock held.
void Probation::rollBack(const std::string& oldVersion, const std::string& newVersion) {
    const std::string within =
        " did not connect within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing_.period).count()) +
        " s";
    if (auto why = files_.previousUnusable()) {
        logLine("Rollback of cloudflared skipped: " + newVersion + within +
                ", but the previous executable cannot be used: " + *why);
        return;
    }
    if (auto r = files_.putBack(oldVersion); !r) {
        logLine("Rollback of cloudflared failed: " + r.error().text() + "; " + newVersion +
                " stays installed");
        return;
    }
    files_.history().update([&](HistoryState& h) {
        h.previous.clear();
        h.rolledBack = Rollback{newVersion, oldVersion, utcNow()};
    });
    clearCacheTime();
    m_.stopProcess();
    m_.requestRestart();
    logLine("Rolled back cloudflared to " + oldVersion + ": " + newVersion + within);
    alerts::tellVersions(alerts::EventKind::rollback, newVersion, oldVersion);
}

}  // namespace tui::update

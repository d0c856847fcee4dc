#include "update/probation.h"

#include <system_error>

#include "tunnel/metrics.h"

namespace tui::update {

using Clock = std::chrono::steady_clock;

Probation::Probation(tunnel::Manager& m, TryLock tryLock, PutBack putBack, ProbationTiming timing,
                     std::function<std::int64_t()> metrics)
    : m_(m),
      tryLock_(std::move(tryLock)),
      putBack_(std::move(putBack)),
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

void Probation::begin(Change change, std::uint64_t runsBefore) {
    {
        std::lock_guard lock(mu_);
        if (quit_) return;
        verdict_.emplace(Clock::now(), timing_);
        runsBefore_ = runsBefore;
        ++generation_;
        change_ = std::move(change);
    }
    cv_.notify_all();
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
        // The rollback is a change of its own, so it waits for one that
        // runs now (only tried: a change takes `mu_` under its lock). An
        // installation begins a new probation; a check that installs nothing
        // leaves the rollback due.
        auto updating = tryLock_();
        if (!updating.owns_lock()) {
            cv_.wait_for(lock, timing_.lockRetry);
            continue;
        }
        if (gen != generation_ || !verdict_) continue;
        verdict_.reset();
        const Change change = change_;
        lock.unlock();
        putBack_(change);
        updating.unlock();
        lock.lock();
    }
}

}  // namespace tui::update

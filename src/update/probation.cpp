#include "update/probation.h"

#include "update/history.h"

#include "tunnel/connector/metrics.h"
#include "tunnel/supervision/connector_reads.h"

namespace tui::update {

using Clock = std::chrono::steady_clock;

std::string_view kindName(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::executable:
        case ChangeKind::restoredExecutable:
            return executableKind;
        case ChangeKind::token:
            return tokenKind;
        case ChangeKind::settings:
            return settingsKind;
    }
    return executableKind;
}

SteadyTime installedOnSteady(SteadyTime now, std::chrono::system_clock::duration elapsed) {
    if (elapsed <= std::chrono::system_clock::duration::zero()) return now;
    // Far past the longest probation is as good as a week: no overflow.
    const auto clamped =
        std::min<std::chrono::system_clock::duration>(elapsed, std::chrono::hours(168));
    return now - std::chrono::duration_cast<Clock::duration>(clamped);
}

Probation::Probation(tunnel::Manager& m, TryLock tryLock, PutBack putBack, Ended ended,
                     ProbationTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      tryLock_(std::move(tryLock)),
      putBack_(std::move(putBack)),
      ended_(std::move(ended)),
      timing_(std::move(timing)),
      metrics_(metrics ? std::move(metrics) : [&m] { return tunnel::metricConnections(m); }) {}

Probation::~Probation() {
    stop();
}

Expected<void> Probation::start() {
    m_.addRunObserver([this](tunnel::RunEvent e, std::uint64_t run) { onRun(e, run); });
    return thread_.start("start the update probation", nullptr,
                         [this](WakeChannel& channel) { run(channel); });
}

void Probation::stop() {
    thread_.stop();
    {
        std::lock_guard lock(mu_);
        verdict_.reset();
    }
    thread_.join();
}

void Probation::begin(Change change, std::uint64_t runsBefore) {
    const auto now = Clock::now();
    const bool visit = change.throughTunnel;
    watch(std::move(change), runsBefore, Verdict(now, timing_, visit));
}

void Probation::resume(Change change, std::uint64_t runsBefore,
                       std::chrono::system_clock::duration elapsed) {
    const auto now = Clock::now();
    const bool visit = change.throughTunnel;
    watch(std::move(change), runsBefore,
          Verdict(installedOnSteady(now, elapsed), now, timing_, visit));
}

void Probation::watch(Change change, std::uint64_t runsBefore, Verdict verdict) {
    {
        std::lock_guard lock(mu_);
        if (thread_.stopped()) return;
        verdict_.emplace(verdict);
        runsBefore_ = runsBefore;
        ++generation_;
        change_ = std::move(change);
    }
    thread_.wake();
}

std::optional<Change> Probation::drop() {
    std::optional<Change> was;
    {
        std::lock_guard lock(mu_);
        if (verdict_) was = change_;
        verdict_.reset();
        ++generation_;
    }
    thread_.wake();
    return was;
}

void Probation::end() {
    if (auto was = drop()) ended_(*was);
}

void Probation::halt() {
    drop();
}

bool Probation::active() const {
    std::lock_guard lock(mu_);
    return verdict_.has_value();
}

std::optional<Trial> Probation::trial(bool visit) {
    std::optional<Trial> t;
    {
        std::lock_guard lock(mu_);
        if (!verdict_ ||
            (change_.kind != ChangeKind::token && change_.kind != ChangeKind::settings))
            return std::nullopt;
        const bool waiting = verdict_->awaitingVisit();
        if (visit && change_.throughTunnel) verdict_->visited();
        t = Trial{change_.kind, waiting && !verdict_->kept(), waiting && verdict_->kept()};
    }
    if (t->confirmed) thread_.wake();
    return t;
}

namespace {

// The refusal that fails a change of `kind`, if `event` is one: a token's
// run fails on either; new settings only on their arguments.
std::optional<Failure> refusedBy(ChangeKind kind, tunnel::RunEvent event) {
    using enum tunnel::RunEvent;
    if (kind != ChangeKind::token && kind != ChangeKind::settings) return std::nullopt;
    if (event == argumentsRefused) return Failure::argumentsRefused;
    if (event == tokenRefused && kind == ChangeKind::token) return Failure::tokenRefused;
    return std::nullopt;
}

}  // namespace

void Probation::onRun(tunnel::RunEvent event, std::uint64_t run) {
    using enum tunnel::RunEvent;
    if (event != started && event != connected && event != tokenRefused &&
        event != argumentsRefused)
        return;
    {
        std::lock_guard lock(mu_);
        if (!verdict_ || run <= runsBefore_) return;
        if (event == started) verdict_->started(Clock::now());
        if (event == connected) verdict_->connected(Clock::now());
        if (auto why = refusedBy(change_.kind, event)) verdict_->refused(*why);
    }
    thread_.wake();
}

void Probation::run(WakeChannel& channel) {
    using enum WakeChannel::Event;
    for (;;) {
        std::unique_lock lock(mu_);
        if (!verdict_) {
            lock.unlock();
            if (channel.wait() == stop) return;
            continue;
        }
        if (verdict_->kept()) {
            verdict_.reset();
            const Change change = change_;
            lock.unlock();
            ended_(change);
            continue;
        }
        const auto gen = generation_;
        // A start moves the deadline: every wake looks again.
        if (const auto deadline = verdict_->deadline(); Clock::now() < deadline) {
            lock.unlock();
            if (channel.waitUntil(deadline) == stop) return;
            continue;
        }
        std::optional<Failure> failure = verdict_->failure();
        if (!failure) {
            // One metrics read decides for a connector that connected
            // without saying so in a line we know.
            lock.unlock();
            const std::int64_t edges = metrics_();
            lock.lock();
            if (channel.stopped()) return;
            if (!verdict_ || gen != generation_) continue;
            if (edges > 0) {
                // Connected now; a change made through the tunnel still
                // waits for the page.
                verdict_->connected(Clock::now());
                continue;
            }
            failure = Failure::notConnected;
        }
        // Putting back is a change of its own, so it waits for one that runs
        // now (only tried: a change takes `mu_` under its lock). An
        // installation begins a new probation; a check that installs nothing
        // leaves the rollback due.
        auto updating = tryLock_();
        if (!updating.owns_lock()) {
            lock.unlock();
            if (channel.waitFor(timing_.lockRetry) == stop) return;
            continue;
        }
        verdict_.reset();
        const Change change = change_;
        lock.unlock();
        putBack_(change, *failure);
    }
}

}  // namespace tui::update

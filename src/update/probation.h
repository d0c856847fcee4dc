// The probation of a change to the connector. An installation (manual or
// automatic) is watched whenever the executable kept beside it
// (`.previous`) is usable and proven, whatever happened in this process
// before. It is kept when a run of the new executable registers an edge
// connection, or when one metrics read at the deadline counts one; the
// deadline is 120 s after the new executable's latest start, and never later
// than 10 minutes after its installation. Otherwise the kept executable goes
// back into place and the connector restarts. The same rule then watches the
// restored executable: the rejection of the new version stands only once the
// restored one holds a connection; if it does not either, the network was
// the cause. Each kind of change has what to put back and its own log line
// (the owner's, updater.h).
//
// The owner ends a probation only by changing something: a different token
// saved, an installation or a restore. A verdict that falls while an update
// holds the update lock waits for it to finish. A probation survives a
// restart of the service in the connector history; resumed, its period runs
// from the connector's first start, still bounded by the installation's 10
// minutes (a wall clock that moved back counts from the resumption). One
// long-lived thread sleeps until a probation's deadline; nothing here blocks
// a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/background_thread.h"
#include "base/error.h"
#include "tunnel/supervision/manager.h"

namespace tui::update {

using SteadyTime = std::chrono::steady_clock::time_point;

// The probation's times. The defaults are the service's; tests shrink them.
struct ProbationTiming {
    // From the new executable's latest start to the verdict.
    std::chrono::steady_clock::duration period = std::chrono::seconds(120);
    // Before the new executable started at all (the old one may take 4 s to end).
    std::chrono::steady_clock::duration startGrace = std::chrono::seconds(10);
    // From the installation, the latest verdict.
    std::chrono::steady_clock::duration longest = std::chrono::minutes(10);
    // How often a due rollback tries again while an update holds the lock.
    std::chrono::steady_clock::duration lockRetry = std::chrono::seconds(1);
    // A change made through the tunnel: from its first connection, how long
    // the page has to be reached through the tunnel again.
    std::chrono::steady_clock::duration visitWindow = std::chrono::minutes(5);
    // A token or settings change is watched only when the tunnel held a
    // connection this long before it: one that mends a broken tunnel is not.
    std::chrono::steady_clock::duration recentConnection = std::chrono::minutes(10);
};

// Why a change failed its probation.
enum class Failure {
    notConnected,      // no run registered a connection in its time
    tokenRefused,      // Cloudflare refused the token
    argumentsRefused,  // the connector refused its arguments ("Incorrect Usage")
    notVisited,        // connected, but the page was not reached through the tunnel
};

// The rule of one probation, on times it is given. `watchFrom` is when the
// watch began: the change, or the resumption after a restart. A change made
// through the tunnel (`needsVisit`) is kept only once the page is reached
// through the tunnel after its first connection, within the visit window.
class Verdict {
  public:
    Verdict(SteadyTime installedAt, const ProbationTiming& timing, bool needsVisit = false)
        : Verdict(installedAt, installedAt, timing, needsVisit) {}
    Verdict(SteadyTime installedAt, SteadyTime watchFrom, const ProbationTiming& timing,
            bool needsVisit = false)
        : installedAt_(installedAt),
          watchFrom_(watchFrom),
          timing_(timing),
          needsVisit_(needsVisit) {}
    // A run of the change started, registered an edge connection, or refused it.
    void started(SteadyTime at) { latestStart_ = at; }
    void connected(SteadyTime at = {}) {
        if (!connectedAt_) connectedAt_ = at;
    }
    void refused(Failure why) {
        if (!refused_) refused_ = why;
    }
    // The page was reached through the tunnel; counts once connected.
    void visited() {
        if (connectedAt_) visited_ = true;
    }
    bool kept() const { return !refused_ && connectedAt_ && (!needsVisit_ || visited_); }
    // Connected, and waiting for the page to be reached through the tunnel.
    bool awaitingVisit() const { return !refused_ && connectedAt_ && needsVisit_ && !visited_; }
    // What fails it at the deadline without a metrics read, if anything.
    std::optional<Failure> failure() const {
        if (refused_) return refused_;
        if (awaitingVisit()) return Failure::notVisited;
        return std::nullopt;
    }
    // When the verdict falls (for a plain wait, by one metrics read).
    SteadyTime deadline() const {
        if (refused_) return watchFrom_;
        if (awaitingVisit()) return *connectedAt_ + timing_.visitWindow;
        const SteadyTime byStart = latestStart_ ? *latestStart_ + timing_.period
                                                : watchFrom_ + timing_.startGrace + timing_.period;
        return std::min(byStart, installedAt_ + timing_.longest);
    }

  private:
    SteadyTime installedAt_;
    SteadyTime watchFrom_;
    ProbationTiming timing_;
    bool needsVisit_;
    std::optional<SteadyTime> latestStart_;
    std::optional<SteadyTime> connectedAt_;
    std::optional<Failure> refused_;
    bool visited_ = false;
};

// Where a watch that resumes after a restart puts its installation time on
// the steady clock: `elapsed` is wall time since then; one that moved back
// counts from `now`.
SteadyTime installedOnSteady(SteadyTime now, std::chrono::system_clock::duration elapsed);

// What a probation watches: one change, and what to put back when it fails.
enum class ChangeKind {
    executable,          // a new executable; fails: the kept one goes back
    restoredExecutable,  // the one a rollback restored; fails: the rejection goes
    token,               // a new token; fails: the previous one goes back
    settings,            // new connector settings; fails: the previous ones go back
};
// Its name in the history and the status reply.
std::string_view kindName(ChangeKind kind);

struct Change {
    ChangeKind kind = ChangeKind::executable;
    std::string restore;         // what goes back: for an executable, the kept version
    std::string made;            // what the change put in place: the new version
    std::string at;              // when, UTC: tells this change's record from a later one's
    bool throughTunnel = false;  // made through the tunnel (the owner may be away)
};

// A token or settings change on probation, as the status shows it.
struct Trial {
    ChangeKind kind = ChangeKind::token;
    bool awaitingVisit = false;  // connected; waiting for the page through the tunnel
    bool confirmed = false;      // this visit through the tunnel kept it
};

class Probation {
  public:
    // Tries the lock that changes are made under; the lock returned owns it
    // when it was free.
    using TryLock = std::function<std::unique_lock<std::mutex>()>;
    // Puts back a change that failed its probation; called with that lock
    // held and no lock of the probation's.
    using PutBack = std::function<void(const Change&, Failure)>;
    // A change kept, or ended by the owner: no verdict is due on it any
    // more. Called with no lock of the probation's.
    using Ended = std::function<void(const Change&)>;

    // `metrics` counts the connector's edge connections (the metrics read).
    Probation(tunnel::Manager& m, TryLock tryLock, PutBack putBack, Ended ended,
              ProbationTiming timing = {}, std::function<std::int64_t()> metrics = {});
    ~Probation();
    Probation(const Probation&) = delete;
    Probation& operator=(const Probation&) = delete;

    const ProbationTiming& timing() const { return timing_; }

    // Starts the watcher thread and hears the manager's run events.
    Expected<void> start();
    // Ends any probation without rollback and waits for the thread to return.
    void stop();

    // Watch the runs after `runsBefore` with the change that preceded them.
    void begin(Change change, std::uint64_t runsBefore);
    // The same for a change made before this process started: installed
    // `elapsed` (wall time) ago.
    void resume(Change change, std::uint64_t runsBefore,
                std::chrono::system_clock::duration elapsed);
    // The owner changed something: no rollback for the probation running now.
    void end();
    // The service stops: the watch ends here and resumes at the next start.
    void halt();
    bool active() const;
    // The token or settings change on probation, if one is; `visit` tells
    // that the page was reached through the tunnel (which may keep it).
    std::optional<Trial> trial(bool visit);

  private:
    void onRun(tunnel::RunEvent event, std::uint64_t run);
    void run(WakeChannel& channel);
    void watch(Change change, std::uint64_t runsBefore, Verdict verdict);
    // Ends the watch now; the change it watched, when there was one.
    std::optional<Change> drop();

    tunnel::Manager& m_;
    const TryLock tryLock_;
    const PutBack putBack_;
    const Ended ended_;
    const ProbationTiming timing_;
    const std::function<std::int64_t()> metrics_;
    mutable std::mutex mu_;           // guards verdict_, runsBefore_, generation_ and change_
    std::optional<Verdict> verdict_;  // the probation running now
    std::uint64_t runsBefore_ = 0;
    std::uint64_t generation_ = 0;  // one per probation begun or ended
    Change change_;
    BackgroundThread thread_;  // woken by every change of the fields above
};

}  // namespace tui::update

// The probation of a newly installed connector. An installation (manual or
// automatic) is watched whenever the executable kept beside it
// (`.previous`) is usable and proven, whatever happened in this process
// before. It is kept when a run of the new executable registers an edge
// connection, or when one metrics read at the deadline counts one; the
// deadline is 120 s after the new executable's latest start, and never later
// than 10 minutes after its installation. Otherwise the kept executable goes
// back into place, the connector restarts and the rejected version is
// written to the history, so the automatic updater leaves it alone across
// restarts too. The same rule can watch other kinds of change (a token, the
// connector settings), each with what to put back and its own log line.
//
// The owner ends a probation only by changing something: a different token
// saved, an installation or a restore. A verdict that falls while an update
// holds the update lock waits for it to finish. One long-lived thread sleeps
// until a probation's deadline; nothing here blocks a request. The rollback
// itself is its owner's (updater.h): this unit decides when.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/background_thread.h"
#include "base/error.h"
#include "tunnel/manager.h"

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
};

// The rule of one probation, on times it is given.
class Verdict {
  public:
    Verdict(SteadyTime installedAt, const ProbationTiming& timing)
        : installedAt_(installedAt), timing_(timing) {}
    // A run of the new executable started, or registered an edge connection.
    void started(SteadyTime at) { latestStart_ = at; }
    void connected() { connected_ = true; }
    bool kept() const { return connected_; }
    // When the metrics read decides.
    SteadyTime deadline() const {
        const SteadyTime byStart = latestStart_
                                       ? *latestStart_ + timing_.period
                                       : installedAt_ + timing_.startGrace + timing_.period;
        return std::min(byStart, installedAt_ + timing_.longest);
    }

  private:
    SteadyTime installedAt_;
    ProbationTiming timing_;
    std::optional<SteadyTime> latestStart_;
    bool connected_ = false;
};

// What a probation watches: one change, and what to put back when it fails.
enum class ChangeKind { executable };
struct Change {
    ChangeKind kind = ChangeKind::executable;
    std::string restore;  // what goes back: for an executable, the kept version
    std::string made;     // what the change put in place: the new version
};

class Probation {
  public:
    // Tries the lock that changes are made under; the lock returned owns it
    // when it was free.
    using TryLock = std::function<std::unique_lock<std::mutex>()>;
    // Puts back a change that failed its probation; called with that lock
    // held and no lock of the probation's.
    using PutBack = std::function<void(const Change&)>;

    // `metrics` counts the connector's edge connections (the metrics read).
    Probation(tunnel::Manager& m, TryLock tryLock, PutBack putBack, ProbationTiming timing = {},
              std::function<std::int64_t()> metrics = {});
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
    // The owner changed something: no rollback for the probation running now.
    void end();
    bool active() const;

  private:
    void onRun(tunnel::RunEvent event, std::uint64_t run);
    void run(WakeChannel& channel);

    tunnel::Manager& m_;
    const TryLock tryLock_;
    const PutBack putBack_;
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

// The one owner of changes to the connector's executable: the update lock,
// the release cache, the executables in bin/ with their history, and the
// probation that watches a change. Built once at start-up and handed to the
// routes and the automatic updater; tests build their own.
//
// Every change of the executable (an installation, the owner's restore, a
// rollback) is made with the update lock held and ends in
// executableChanged(): the next check asks the feed, and the connector
// restarts.
//
// Locking: the update lock is only ever tried, never waited for, and held
// across a whole change (a download takes minutes). The probation's mutex
// and the cache's are taken under it, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"

#include "base/cancel.h"
#include "base/error.h"
#include "update/executables.h"
#include "update/probation.h"
#include "update/release.h"
#include "update/release_cache.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

struct Undoable;

// What changed the connector's executable.
enum class ExecutableChange { installed, rolledBack, restored };

class Updater {
  public:
    // `metrics` counts the connector's edge connections (the probation's read).
    Updater(tunnel::Manager& m, const std::string& appDir, const std::string& dataDir,
            ProbationTiming timing = {}, std::function<std::int64_t()> metrics = {});
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    tunnel::Manager& manager() { return m_; }
    Executables& files() { return files_; }
    Probation& probation() { return probation_; }

    // Hears the manager's runs (the history and the probation), starts the
    // probation's thread and resumes a probation the history holds; before
    // the supervisor starts, after reconcile() and the version in place.
    Expected<void> start();

    // The update lock; only ever tried. The returned lock owns it when it was free.
    std::unique_lock<std::mutex> tryLock();

    // The release check on this updater's cache (release.h).
    UpdateInfo checkLatest(bool force);
    std::optional<UpdateInfo> checkLatestShared();

    // With the update lock held: installRelease (install.h), then
    // installed(). The replaced executable is kept only when it is the
    // proven one.
    Expected<void> activateRelease(Cancel& cancel, const UpdateInfo& info);
    // After `version` was put in place of `replaced` (kept as `.previous`
    // when `kept`): the history, a probation when a proven executable is
    // kept to go back to, and executableChanged().
    void installed(const std::string& replaced, const std::string& version, bool kept);
    // The end of every change of the executable: the next check asks the
    // feed, the version text is asked again, the connector restarts, and
    // those who listen hear what changed (`from` the version taken out,
    // `to` the one now in place).
    void executableChanged(ExecutableChange what, const std::string& from, const std::string& to);
    // Told each change of the executable, on the thread that made it, with
    // the update lock held. Added before start().
    using ChangeObserver =
        std::function<void(ExecutableChange, const std::string& from, const std::string& to)>;
    void addChangeObserver(ChangeObserver fn) { observers_.push_back(std::move(fn)); }
    // The owner's token save (the token route's). A change of token while
    // the tunnel held a connection in the 10 minutes before is watched, with
    // the previous token kept in `tunnel-token.previous` (0600) to go back
    // to; `throughTunnel`: the request came through the tunnel itself. Any
    // other change of token ends the probation running now. The errors are
    // the manager's save's.
    std::expected<void, ReplaceError> saveToken(std::string_view token, bool throughTunnel);
    // A save of the connector settings (the settings route's, before the
    // connector restarts): a change while the tunnel held a connection in
    // the 10 minutes before is watched, `before` to go back to; any other
    // change ends the probation running now.
    void settingsSaved(bool changed, const std::string& before, bool throughTunnel);
    // How the previous settings go back (the settings' putBack); set at start-up.
    using RestoreSettings = std::function<Expected<void>(std::string_view text)>;
    void restoreSettingsWith(RestoreSettings fn) { restoreSettings_ = std::move(fn); }
    // The token or settings change on probation, for the status reply;
    // `visit`: this read came through the tunnel.
    std::optional<Trial> trial(bool visit) { return probation_.trial(visit); }
    // Rollbacks since the service started.
    std::uint64_t rollbacks() const { return rollbacks_.load(std::memory_order_relaxed); }

  private:
    // A change that failed its probation, with the update lock held: a new
    // executable is rolled back; a rollback whose restored executable did
    // not connect either leaves the new version unrejected.
    void putBack(const Change& change, Failure why);
    void rollBack(const Change& change);
    void restoreToken(const Change& change, Failure why);
    void restoreSettings(const Change& change, Failure why);
    // A token or settings change: saved again by the owner (its hint and
    // record of being undone go), undone, or not undone for `why`.
    void saved(const Undoable& u);
    void undone(const Undoable& u, const Change& change, Failure why);
    void notUndone(const Undoable& u, const Change& change, const std::string& why);
    std::string previousTokenFile() const;
    // A change kept, or ended by the owner: its record goes.
    void ended(const Change& change);
    // After a rollback to `restored` of `rejected`: the restored executable is watched.
    void watchRestored(const std::string& rejected, const std::string& restored,
                       const std::string& at, std::uint64_t runsBefore);

    tunnel::Manager& m_;
    std::mutex updateMu_;  // the update lock: one change of the executable at a time
    ReleaseCache cache_;
    Executables files_;
    Probation probation_;
    std::atomic<std::uint64_t> rollbacks_{0};
    std::mutex tokenMu_;                     // one owner's token save at a time
    RestoreSettings restoreSettings_;        // fixed before start()
    std::vector<ChangeObserver> observers_;  // fixed before start()
};

}  // namespace tui::update

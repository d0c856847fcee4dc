// The automatic updater: keeps the settings in force, serves them at
// /api/auto-update, and runs the task that checks the release feed when a
// check is due and installs a newer connector, unless that release was rolled
// back after it failed to connect. Outcomes go to the log only.
//
// Locking: `mu_` guards `settings_`, `next_`, `retryAt_` and `skipLogged_`. The endpoint holds it
// for its whole request (the file's flush included); `check` holds it only for its due test and,
// under it, only tries the update lock, never waits for it. The release check and the installation
// run with the update lock held and `mu_` released, so a save answers while an update downloads.
//
// The task sleeps between events: a beat of the 60-second ticker while
// automatic updates are on, a save of the settings (a wake of its channel),
// or `stop`. While they are off it sleeps until one of the last two.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/background_thread.h"
#include "base/error.h"
#include "http/message.h"
#include "update/auto_settings.h"
#include "update/release.h"

namespace tui::update {

class Updater;

// What the task uses of the world; empty members take the real ones.
struct AutoOptions {
    std::function<WallTime()> now;
    // The clock the five-minute wait between as-soon-as-possible checks runs
    // on: one that a change of the wall clock does not move.
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    // A forced release check.
    std::function<UpdateInfo()> checkLatest;
    // Installs the release and restarts the connector (never cancelled).
    std::function<Expected<void>(const UpdateInfo&)> activateRelease;
    // Whether a version was rolled back after it failed to connect; such a
    // release is left to the owner.
    std::function<bool(std::string_view)> rejected;
    std::chrono::steady_clock::duration tick = std::chrono::seconds(60);
};

class AutoUpdater {
  public:
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;
    // Stops the task and waits until its loop has returned (a check under way
    // runs to its end first).
    ~AutoUpdater();

    // Puts `s` in force: due now without a schedule, else at the next
    // scheduled point. The caller holds `mu_` (or the record is not shared yet).
    void configure(const AutoSettings& s);

    // Starts `run` on a thread of its own. The process may end without
    // waiting for a check under way.
    Expected<void> start();
    // One due test and, when due, one forced release check and perhaps one
    // installation.
    void check();
    // Ends the task at its next wait; a check under way runs to its end.
    void stop();

  private:
    friend void handleAutoUpdate(AutoUpdater& a, const http::Request& r, http::Response& w);
    friend std::unique_ptr<AutoUpdater> newAutoUpdater(Updater& u, AutoOptions options);
    AutoUpdater(Updater& u, std::string path, AutoOptions options);

    // The task's loop: a check at once, then one after every beat and every
    // wake (a save of the settings), until `stop`.
    void run(WakeChannel& channel);

    Updater& updater_;        // its update lock
    const std::string path_;  // of the settings file
    const AutoOptions options_;

    std::mutex mu_;          // guards settings_, next_, retryAt_ and skipLogged_
    AutoSettings settings_;  // in force
    // When the next scheduled check is due; looked at only then, and brought
    // back to the schedule's next point when the clock was set back past it.
    WallTime next_{};
    // Without a schedule: when the next check is due (the zero time: at once).
    std::chrono::steady_clock::time_point retryAt_{};
    // The rejected version whose skip was logged since the start.
    std::string skipLogged_;

    BackgroundThread task_;  // last: stopped and waited for first
};

// GET /api/auto-update, and PUT with new settings (body limit
// autoSettingsBodyLimit); the route refuses every other method with an
// empty 405.
void handleAutoUpdate(AutoUpdater& a, const http::Request& r, http::Response& w);

// The updater of the data directory's settings file. A missing file gives
// the defaults (off) silently; an unreadable or invalid one logs one line and
// gives the defaults, and stays in place.
std::unique_ptr<AutoUpdater> newAutoUpdater(Updater& u, AutoOptions options = {});

}  // namespace tui::update

#include "update/auto_updater.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/cancel.h"
#include "base/log.h"
#include "base/paths.h"
#include "http/replies.h"
#include "tunnel/supervision/manager.h"
#include "update/updater.h"

namespace tui::update {

namespace {

// Far above the largest file a save writes (a 4 KiB body whose text is all
// escapes grows about six times); a bigger file is not ours.
constexpr std::size_t maxSettingsFile = 64 * 1024;
constexpr auto retryWait = std::chrono::minutes(5);

}  // namespace

AutoUpdater::AutoUpdater(Updater& u, std::string path, AutoOptions options)
    : updater_(u), path_(std::move(path)), options_(std::move(options)) {}

AutoUpdater::~AutoUpdater() = default;

void AutoUpdater::configure(const AutoSettings& s) {
    settings_ = s;
    // Without a schedule a check is due at once; with one, at its next point.
    retryAt_ = {};
    if (!s.Schedule.empty()) next_ = nextAfter(s, options_.now());
}

void handleAutoUpdate(AutoUpdater& a, const http::Request& r, http::Response& w) {
    std::lock_guard lock(a.mu_);
    if (r.method == "GET") return http::writeJSON(w, 200, settingsJson(a.settings_));
    if (r.header("Content-Type") != std::optional<std::string_view>("application/json")) {
        w.status = 415;
        return;
    }
    auto s = settingsFromBody(r.body);
    if (!s) return http::writeError(w, "Invalid update schedule", 400);
    // Synced before the rename and the directory after it: a torn file would
    // turn automatic updates off at the next start without a word.
    if (!replaceFile(a.path_, encodeSettingsFile(*s))) {
        ::unlink((a.path_ + ".new").c_str());
        return http::writeError(w, "Could not save update settings", 500);
    }
    a.configure(*s);
    a.task_.wake();
    http::writeJSON(w, 200, settingsJson(a.settings_));
}

Expected<void> AutoUpdater::start() {
    // Named for ps and top, and for the benchmark that counts its wake-ups.
    return task_.start("start automatic updates", "auto-update",
                       [this](WakeChannel& channel) { run(channel); });
}

void AutoUpdater::run(WakeChannel& channel) {
    using Steady = std::chrono::steady_clock;
    // The ticker's beats lie on a fixed grid from the start; beats missed
    // while a check ran or while updates were off are dropped, not made up.
    auto beat = Steady::now() + options_.tick;
    for (;;) {
        check();
        bool enabled;
        {
            std::lock_guard lock(mu_);
            enabled = settings_.Enabled;
        }
        // A wake and a beat both ask for one check now.
        if ((enabled ? channel.waitUntil(beat) : channel.wait()) == WakeChannel::Event::stop)
            return;
        const auto now = Steady::now();
        if (beat <= now) beat += options_.tick * ((now - beat) / options_.tick + 1);
    }
}

void AutoUpdater::check() {
    std::unique_lock lock(mu_);
    if (!settings_.Enabled) return;
    // The schedule follows the wall clock; the wait between checks without
    // one does not, so a clock set back cannot hold checks off for hours.
    const bool asap = settings_.Schedule.empty();
    const WallTime now = options_.now();
    const auto steadyNow = options_.steadyNow();
    // A clock set back by days leaves `next_` where the old clock put it, and
    // no check would come before that time came round again.
    if (!asap) next_ = std::min(next_, nextAfter(settings_, now));
    if (asap ? steadyNow < retryAt_ : now < next_) return;
    // A manual update holds it: try again at the next beat or wake.
    auto updating = updater_.tryLock();
    if (!updating.owns_lock()) return;
    // Moved before the network work, so a slow check is not started twice.
    if (asap)
        retryAt_ = steadyNow + retryWait;
    else
        next_ = nextAfter(settings_, now);
    lock.unlock();

    const UpdateInfo info = options_.checkLatest();
    if (info.Error) {
        logLine("Automatic tunnel update check failed: " + info.Error->text());
        return;
    }
    if (!info.UpdateAvailable) return;
    if (options_.rejected(info.LatestVersion)) {
        // Said once per version for each start of the service, not at every check.
        std::lock_guard said(mu_);
        if (skipLogged_ != info.LatestVersion)
            logLine("Automatic tunnel update skipped: " + info.LatestVersion + " was rolled back");
        skipLogged_ = info.LatestVersion;
        return;
    }
    if (auto done = options_.activateRelease(info); !done)
        logLine("Automatic tunnel update failed: " + done.error().text());
    else
        logLine("Automatically updated cloudflared to " + info.LatestVersion);
}

void AutoUpdater::stop() {
    task_.stop();
}

std::unique_ptr<AutoUpdater> newAutoUpdater(Updater& u, AutoOptions options) {
    if (!options.now) options.now = [] { return WallClock::now(); };
    if (!options.steadyNow) options.steadyNow = [] { return std::chrono::steady_clock::now(); };
    if (!options.checkLatest) options.checkLatest = [&u] { return u.checkLatest(true); };
    if (!options.activateRelease)
        options.activateRelease = [&u](const UpdateInfo& info) {
            // Bounded only by the check's and the download's own time limits.
            auto never = Cancel::background();
            return u.activateRelease(*never, info);
        };
    if (!options.rejected)
        options.rejected = [&u](std::string_view version) {
            return u.files().history().state().rejected(version);
        };
    std::unique_ptr<AutoUpdater> a(
        new AutoUpdater(u, joinPath(u.manager().dataDir(), autoSettingsFile), std::move(options)));

    auto text = readSmallFile(a->path_, maxSettingsFile);
    if (!text) {
        const int err = text.error().sysErrno();
        if (err == ENOENT) return a;
        logLine(err == EFBIG ? "Invalid automatic update settings"
                             : "Could not read automatic update settings");
        return a;
    }
    auto s = settingsFromFile(*text);
    if (!s) {
        logLine("Invalid automatic update settings");
        return a;
    }
    a->configure(*s);
    return a;
}

}  // namespace tui::update

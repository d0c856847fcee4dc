#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "base/utc_time.h"
#include "tunnel/supervision/manager.h"
#include "update/install.h"

namespace tui::update {

Updater::Updater(tunnel::Manager& m, const std::string& appDir, const std::string& dataDir,
                 ProbationTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      files_(appDir, dataDir),
      probation_(
          m, [this] { return tryLock(); }, [this](const Change& c, Failure f) { putBack(c, f); },
          [this](const Change& c) { ended(c); }, std::move(timing), std::move(metrics)) {}

// A token or settings change, as its record, hint and log line name it.
struct Undoable {
    std::string_view kind;  // in the history
    const char* notice;     // the hint while it stays undone
    const char* what;       // what the log line restored
    bool plural;
};

namespace {

constexpr Undoable tokenChange{tokenKind, "token-restored", "the previous tunnel token", false};
constexpr Undoable settingsChange{settingsKind, "settings-restored",
                                  "the previous connector settings", true};

// Whether the history's probation is `change` of kind `u`.
bool recordOf(const HistoryState& h, const Undoable& u, const Change& change) {
    return h.probation && h.probation->kind == u.kind && h.probation->at == change.at;
}
// Far above a token's 4096 bytes and its line end.
constexpr std::size_t maxTokenFile = 8192;

// The token in a token file's text: its first line.
std::string tokenIn(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

// Wall time since `at`; zero when it cannot be read.
std::chrono::system_clock::duration since(const std::string& at) {
    const auto then = parseUtcStamp(at);
    return then ? WallClock::now() - *then : std::chrono::system_clock::duration::zero();
}

// The end of the log line of an undone token (or settings) change.
std::string undoneReason(Failure why, std::chrono::steady_clock::duration period, bool settings) {
    const std::string theNew = settings ? "the new ones" : "the new one";
    switch (why) {
        case Failure::notConnected:
            return theNew + " did not connect within " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::seconds>(period).count()) +
                   " s";
        case Failure::tokenRefused:
            return "Cloudflare refused " + theNew;
        case Failure::argumentsRefused:
            return "cloudflared did not accept its arguments with " + theNew;
        case Failure::notVisited:
            return "the page was not reached through the tunnel again";
    }
    return {};
}

}  // namespace

Expected<void> Updater::start() {
    files_.listenTo(m_);
    if (auto r = probation_.start(); !r) return r;
    const HistoryState h = files_.history().state();
    for (const Undoable& u : {tokenChange, settingsChange})
        if (h.undone && h.undone->kind == u.kind) {
            const auto at = parseUtcStamp(h.undone->at);
            m_.setNotice(u.notice, at ? *at : WallClock::now());
        }
    if (h.probation && h.probation->kind == settingsKind) {
        logLine("Probation of the new connector settings resumed");
        probation_.resume(Change{ChangeKind::settings,
                                 h.probation->restore,
                                 {},
                                 h.probation->at,
                                 h.probation->throughTunnel},
                          m_.runs(), since(h.probation->at));
    } else if (h.probation && h.probation->kind == tokenKind) {
        struct stat st {};
        if (::stat(previousTokenFile().c_str(), &st) != 0) {
            files_.history().update([](HistoryState& s) { s.probation.reset(); });
        } else {
            logLine("Probation of the new tunnel token resumed");
            probation_.resume(
                Change{ChangeKind::token, {}, {}, h.probation->at, h.probation->throughTunnel},
                m_.runs(), since(h.probation->at));
        }
    } else if (h.probation && h.probation->kind == executableKind) {
        logLine("Probation of cloudflared " + h.probation->version + " resumed");
        probation_.resume(Change{ChangeKind::executable, h.probation->restore, h.probation->version,
                                 h.probation->at},
                          m_.runs(), since(h.probation->at));
    } else if (h.rolledBack && h.rolledBack->pending) {
        watchRestored(h.rolledBack->version, h.rolledBack->restored, h.rolledBack->at, m_.runs());
    }
    return {};
}

std::unique_lock<std::mutex> Updater::tryLock() {
    return std::unique_lock<std::mutex>(updateMu_, std::try_to_lock);
}

UpdateInfo Updater::checkLatest(bool force) {
    return update::checkLatest(cache_, m_, force);
}

std::optional<UpdateInfo> Updater::checkLatestShared() {
    return update::checkLatestShared(cache_, m_);
}

Expected<void> Updater::activateRelease(Cancel& cancel, const UpdateInfo& info) {
    const bool keep = files_.keepsReplaced(info.CurrentVersion);
    if (auto r = installRelease(m_, cancel, info, keep); !r) return r;
    installed(info.CurrentVersion, info.LatestVersion, keep);
    return {};
}

void Updater::installed(const std::string& replaced, const std::string& version, bool kept) {
    const auto runsBefore = m_.runs();
    if (auto record = files_.recordInstall(replaced, version, kept, utcNow()))
        probation_.begin(Change{ChangeKind::executable, record->restore, version, record->at},
                         runsBefore);
    else
        probation_.end();
    executableChanged(ExecutableChange::installed, replaced, version);
}

void Updater::executableChanged(ExecutableChange what, const std::string& from,
                                const std::string& to) {
    cache_.clearTime();
    m_.forgetVersion();
    m_.restart();
    for (const auto& fn : observers_) fn(what, from, to);
}

std::string Updater::previousTokenFile() const {
    return m_.tokenFile() + ".previous";
}

std::expected<void, ReplaceError> Updater::saveToken(std::string_view token, bool throughTunnel) {
    std::lock_guard saving(tokenMu_);
    auto before = readSmallFile(m_.tokenFile(), maxTokenFile);
    const std::string current = before ? tokenIn(*before) : std::string();
    const bool changes = current != token;
    // What goes back if the new token fails: the token of the tunnel that
    // held a connection, which is the one before a token still on trial.
    std::string restore;
    if (changes && !current.empty() && m_.connectedWithin(probation_.timing().recentConnection)) {
        const auto trialNow = probation_.trial(false);
        if (trialNow && trialNow->kind == ChangeKind::token) {
            auto kept = readSmallFile(previousTokenFile(), maxTokenFile);
            if (kept) restore = tokenIn(*kept);
        } else {
            restore = current;
        }
    }
    bool watch = !restore.empty() && restore != token;
    if (watch) {
        if (auto r = replaceFile(previousTokenFile(), restore + "\n"); !r) {
            logLine("Could not keep the previous tunnel token: " + r.error().error.text());
            watch = false;
        }
    }
    // The watch begins before the save, so that it hears the new run start.
    const std::string at = utcNow();
    if (watch) {
        files_.history().update([&](HistoryState& h) {
            h.probation = ProbationRecord{std::string(tokenKind), {}, {}, at, throughTunnel};
        });
        probation_.begin(Change{ChangeKind::token, {}, {}, at, throughTunnel}, m_.runs());
    }
    if (auto saved = m_.saveToken(token); !saved) {
        if (watch) probation_.end();
        return saved;
    }
    // A save, even of the same token, ends the word of an undone one.
    saved(tokenChange);
    // Any other change of token ends the probation running now.
    if (changes && !watch) probation_.end();
    return {};
}

void Updater::restoreToken(const Change& change, Failure why) {
    std::lock_guard saving(tokenMu_);
    // The owner saved a token since the verdict fell: theirs stands.
    if (!recordOf(files_.history().state(), tokenChange, change)) return;
    auto kept = readSmallFile(previousTokenFile(), maxTokenFile);
    const std::string previous = kept ? tokenIn(*kept) : std::string();
    if (previous.empty())
        return notUndone(tokenChange, change,
                         kept ? std::string("its file is empty") : kept.error().text());
    if (auto saved = m_.saveToken(previous); !saved)
        return notUndone(tokenChange, change, saved.error().error.text());
    ::unlink(previousTokenFile().c_str());
    undone(tokenChange, change, why);
}

void Updater::saved(const Undoable& u) {
    m_.clearNotice(u.notice);
    files_.history().update([&](HistoryState& h) {
        if (h.undone && h.undone->kind == u.kind) h.undone.reset();
    });
}

void Updater::notUndone(const Undoable& u, const Change& change, const std::string& why) {
    files_.history().update([&](HistoryState& h) {
        if (recordOf(h, u, change)) h.probation.reset();
    });
    logLine(std::string("Could not restore ") + u.what + ": " + why);
}

void Updater::undone(const Undoable& u, const Change& change, Failure why) {
    const std::string reason = undoneReason(why, probation_.timing().period, u.plural);
    const auto now = WallClock::now();
    m_.setNotice(u.notice, now);
    logLine(std::string("Restored ") + u.what + ": " + reason);
    // Last: a watcher of the history sees the change complete.
    files_.history().update([&](HistoryState& h) {
        if (recordOf(h, u, change)) h.probation.reset();
        h.undone = Undone{std::string(u.kind), reason, utcStamp(now)};
    });
}

void Updater::settingsSaved(bool changed, const std::string& before, bool throughTunnel) {
    saved(settingsChange);
    if (!changed) return;
    if (!m_.connectedWithin(probation_.timing().recentConnection)) return probation_.end();
    // What goes back: the settings of the tunnel that held a connection,
    // which are those before settings still on trial.
    std::string restore = before;
    if (auto h = files_.history().state(); h.probation && h.probation->kind == settingsKind)
        restore = h.probation->restore;
    const std::string at = utcNow();
    files_.history().update([&](HistoryState& h) {
        h.probation = ProbationRecord{std::string(settingsKind), {}, restore, at, throughTunnel};
    });
    probation_.begin(Change{ChangeKind::settings, restore, {}, at, throughTunnel}, m_.runs());
}

void Updater::restoreSettings(const Change& change, Failure why) {
    // The owner saved settings since the verdict fell: theirs stand.
    if (!recordOf(files_.history().state(), settingsChange, change)) return;
    if (!restoreSettings_) return notUndone(settingsChange, change, "nothing puts them back");
    if (auto r = restoreSettings_(change.restore); !r)
        return notUndone(settingsChange, change, r.error().text());
    undone(settingsChange, change, why);
}

void Updater::putBack(const Change& change, Failure why) {
    if (change.kind == ChangeKind::executable) return rollBack(change);
    if (change.kind == ChangeKind::token) return restoreToken(change, why);
    if (change.kind == ChangeKind::settings) return restoreSettings(change, why);
    // The restored executable did not connect either.
    bool forgotten = false;
    files_.history().update([&](HistoryState& h) {
        if (h.rolledBack && h.rolledBack->pending && h.rolledBack->version == change.restore &&
            h.rolledBack->at == change.at) {
            h.rolledBack.reset();
            forgotten = true;
        }
    });
    if (forgotten)
        logLine("cloudflared " + change.made + " did not connect after the rollback either: " +
                "the network was the cause, so " + change.restore + " is not rejected");
}

void Updater::ended(const Change& change) {
    if (change.kind == ChangeKind::token) ::unlink(previousTokenFile().c_str());
    files_.history().update([&](HistoryState& h) {
        if (change.kind != ChangeKind::restoredExecutable) {
            if (h.probation && h.probation->version == change.made && h.probation->at == change.at)
                h.probation.reset();
        } else if (h.rolledBack && h.rolledBack->version == change.restore &&
                   h.rolledBack->at == change.at) {
            h.rolledBack->pending = false;
        }
    });
}

void Updater::watchRestored(const std::string& rejected, const std::string& restored,
                            const std::string& at, std::uint64_t runsBefore) {
    probation_.begin(Change{ChangeKind::restoredExecutable, rejected, restored, at}, runsBefore);
}

void Updater::rollBack(const Change& change) {
    const std::string& oldVersion = change.restore;
    const std::string& newVersion = change.made;
    const std::string within =
        " did not connect within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(probation_.timing().period).count()) +
        " s";
    if (auto why = files_.previousUnusable()) {
        ended(change);
        logLine("Rollback of cloudflared skipped: " + newVersion + within +
                ", but the previous executable cannot be used: " + *why);
        return;
    }
    // The rejection is on disk before the rename, so that no cut between
    // them lets the automatic updater install the same release again.
    const Rollback rejection{newVersion, oldVersion, utcNow(), true};
    const HistoryState before = files_.history().state();
    files_.history().update([&](HistoryState& h) { h.rolledBack = rejection; });
    if (auto r = files_.putBack(oldVersion); !r) {
        files_.history().update([&](HistoryState& h) {
            h.rolledBack = before.rolledBack;
            h.probation.reset();
        });
        logLine("Rollback of cloudflared failed: " + r.error().text() + "; " + newVersion +
                " stays installed");
        return;
    }
    rollbacks_.fetch_add(1, std::memory_order_relaxed);
    watchRestored(newVersion, oldVersion, rejection.at, m_.runs());
    executableChanged(ExecutableChange::rolledBack, newVersion, oldVersion);
    logLine("Rolled back cloudflared to " + oldVersion + ": " + newVersion + within);
}

}  // namespace tui::update

#include "update/updater.h"

#include <chrono>

#include "base/log.h"
#include "base/utc_time.h"
#include "tunnel/manager.h"
#include "update/install.h"

namespace tui::update {

Updater::Updater(tunnel::Manager& m, const std::string& appDir, const std::string& dataDir,
                 ProbationTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      files_(appDir, dataDir),
      probation_(
          m, [this] { return tryLock(); }, [this](const Change& c) { putBack(c); },
          [this](const Change& c) { ended(c); }, std::move(timing), std::move(metrics)) {}

namespace {

constexpr const char* executableKind = "executable";

// Wall time since `at`; zero when it cannot be read.
std::chrono::system_clock::duration since(const std::string& at) {
    const auto then = parseUtcStamp(at);
    return then ? WallClock::now() - *then : std::chrono::system_clock::duration::zero();
}

}  // namespace

Expected<void> Updater::start() {
    files_.listenTo(m_);
    if (auto r = probation_.start(); !r) return r;
    const HistoryState h = files_.history().state();
    if (h.probation && h.probation->kind == executableKind) {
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

void Updater::putBack(const Change& change) {
    if (change.kind == ChangeKind::executable) return rollBack(change);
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
    files_.history().update([&](HistoryState& h) {
        if (change.kind == ChangeKind::executable) {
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

#include "update/updater.h"

#include <chrono>

#include "base/log.h"
#include "tunnel/manager.h"
#include "update/install.h"

namespace tui::update {

Updater::Updater(tunnel::Manager& m, const std::string& appDir, const std::string& dataDir,
                 ProbationTiming timing, std::function<std::int64_t()> metrics)
    : m_(m),
      files_(appDir, dataDir),
      probation_(
          m, [this] { return tryLock(); }, [this](const Change& c) { rollBack(c); },
          std::move(timing), std::move(metrics)) {}

Expected<void> Updater::start() {
    files_.listenTo(m_);
    return probation_.start();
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
    files_.recordInstall(replaced, version, kept);
    if (files_.previousProven())
        probation_.begin(Change{ChangeKind::executable, files_.history().state().previous, version},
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

void Updater::rollBack(const Change& change) {
    const std::string& oldVersion = change.restore;
    const std::string& newVersion = change.made;
    const std::string within =
        " did not connect within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(probation_.timing().period).count()) +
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
    rollbacks_.fetch_add(1, std::memory_order_relaxed);
    executableChanged(ExecutableChange::rolledBack, newVersion, oldVersion);
    logLine("Rolled back cloudflared to " + oldVersion + ": " + newVersion + within);
}

}  // namespace tui::update

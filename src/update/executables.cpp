#include "update/executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "tunnel/connector/version.h"
#include "tunnel/supervision/manager.h"
#include "update/install.h"
#include "update/release.h"

namespace tui::update {

namespace {

// "0.0.0" is what the version pattern gives when nothing answered.
bool known(const std::string& version) {
    return !version.empty() && version != "0.0.0";
}

// The digest of a file that may be missing: empty then, or when unreadable.
std::string digestOf(const std::string& path) {
    auto d = fileSha256(path);
    return d ? *d : std::string();
}

}  // namespace

Executables::Executables(const std::string& appDir, const std::string& dataDir)
    : binDir_(joinPath(appDir, "bin")),
      target_(joinPath(binDir_, connectorName)),
      previous_(joinPath(binDir_, previousName)),
      history_(joinPath(dataDir, historyFile)) {}

std::optional<std::string> Executables::previousUnusable() const {
    struct stat st {};
    if (::stat(previous_.c_str(), &st) != 0)
        return Error::fromErrno("stat " + previous_, errno).text();
    if (!S_ISREG(st.st_mode)) return previous_ + " is not a regular file";
    if ((st.st_mode & S_IXUSR) == 0) return previous_ + " is not executable";
    if (auto elf = validateELF(previous_, thisArch); !elf) return elf.error().text();
    return std::nullopt;
}

std::string Executables::keptVersion() const {
    const std::string kept = history_.state().previous;
    if (kept.empty() || previousUnusable()) return {};
    return kept;
}

bool Executables::previousProven() const {
    const HistoryState h = history_.state();
    return !h.previous.empty() && h.previous == h.proven && !h.rejected(h.previous) &&
           !previousUnusable();
}

void Executables::setInstalled(std::string version) {
    std::lock_guard lock(mu_);
    installed_ = std::move(version);
    unnamedProven_ = false;
}

std::string Executables::installed() const {
    std::lock_guard lock(mu_);
    return installed_;
}

void Executables::listenTo(tunnel::Manager& m) {
    m.addRunObserver([this](tunnel::RunEvent e, std::uint64_t run) {
        if (e == tunnel::RunEvent::started) runStarted(run);
        if (e == tunnel::RunEvent::connected) runConnected(run);
    });
}

void Executables::runStarted(std::uint64_t run) {
    std::lock_guard lock(mu_);
    run_ = run;
    runVersion_ = installed_;
}

void Executables::runConnected(std::uint64_t run) {
    std::string version;
    {
        std::lock_guard lock(mu_);
        if (run != run_) return;
        if (!known(runVersion_)) {
            // Named once an installation's check tells the version.
            unnamedProven_ = runVersion_ == installed_;
            return;
        }
        version = runVersion_;
    }
    history_.update([&](HistoryState& h) { h.proven = version; });
}

bool Executables::keepsReplaced(const std::string& current) {
    bool learnt = false;
    {
        std::lock_guard lock(mu_);
        if (unnamedProven_ && known(current)) {
            learnt = true;
            unnamedProven_ = false;
            installed_ = current;
        }
    }
    if (learnt) history_.update([&](HistoryState& h) { h.proven = current; });
    const std::string proven = history_.state().proven;
    return !proven.empty() && proven == current;
}

std::optional<ProbationRecord> Executables::recordInstall(const std::string& replaced,
                                                          const std::string& installed, bool keep,
                                                          const std::string& at) {
    setInstalled(installed);
    // The copy that keeps it may have failed; then nothing is kept.
    const bool usable = !previousUnusable();
    const bool kept = keep && usable;
    const std::string installedSha = digestOf(target_);
    const std::string keptSha = kept ? digestOf(previous_) : std::string();
    std::optional<ProbationRecord> record;
    history_.update([&](HistoryState& h) {
        if (keep) {
            h.previous = kept ? replaced : std::string();
            h.previousSha256 = keptSha;
        }
        h.rolledBack.reset();
        h.installedSha256 = installedSha;
        h.probation.reset();
        if (usable && !h.previous.empty() && h.previous == h.proven)
            h.probation = record =
                ProbationRecord{std::string(executableKind), installed, h.previous, at};
    });
    return record;
}

void Executables::reconcile() {
    const HistoryState was = history_.state();
    HistoryState h = was;
    const std::string inPlace = digestOf(target_);
    if (inPlace != was.installedSha256) {
        const bool rollbackDone = !inPlace.empty() && inPlace == was.previousSha256 &&
                                  was.rolledBack && was.rolledBack->pending;
        if (was.probation && !rollbackDone)
            logLine("Probation of cloudflared " + was.probation->version +
                    " ended: another executable is in place");
        h.probation.reset();
        h.installedSha256 = inPlace;
    } else if (was.probation && was.rolledBack && was.rolledBack->pending &&
               was.rolledBack->version == was.probation->version) {
        // The rollback was decided but its rename never made: the
        // probation goes on, and decides again.
        h.rolledBack.reset();
    }
    struct stat st {};
    if (::stat(previous_.c_str(), &st) != 0) {
        h.previous.clear();
        h.previousSha256.clear();
    } else if (const std::string kept = digestOf(previous_); kept != was.previousSha256) {
        const std::string asked = versionIn(tunnel::cloudflaredVersion(previous_));
        const std::string label = known(asked) ? asked : std::string();
        if (label != was.previous)
            logLine("Connector history corrected: the kept executable is " +
                    (label.empty() ? std::string("of no known version") : label) + ", not " +
                    (was.previous.empty() ? std::string("unrecorded") : was.previous));
        h.previous = label;
        // Asked again at the next start when it did not answer now.
        h.previousSha256 = label.empty() ? std::string() : kept;
    }
    if (h != was) history_.update([&](HistoryState& s) { s = h; });
}

Expected<void> Executables::putBack(const std::string& restored) {
    if (::rename(previous_.c_str(), target_.c_str()) != 0)
        return std::unexpected(Error::fromErrno("rename " + previous_ + " " + target_, errno));
    // Durable only once the directory is.
    syncDir(binDir_);
    setInstalled(restored);
    history_.update([](HistoryState& h) {
        h.previous.clear();
        h.installedSha256 = std::exchange(h.previousSha256, std::string());
        h.probation.reset();
    });
    return {};
}

Expected<void> Executables::swap(const std::string& restored, const std::string& takenOut) {
    // The executable in place gets a second name first, so that the rename
    // of `.previous` over it leaves no instant without a complete target and
    // loses neither file.
    const std::string parked = previous_ + std::string(swapSuffix);
    ::unlink(parked.c_str());
    if (::link(target_.c_str(), parked.c_str()) != 0)
        return std::unexpected(Error::fromErrno("link " + target_ + " " + parked, errno));
    if (::rename(previous_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(parked.c_str());
        return std::unexpected(Error::fromErrno("rename " + previous_ + " " + target_, err));
    }
    setInstalled(restored);
    if (::rename(parked.c_str(), previous_.c_str()) != 0) {
        // The restored executable is in place; only the kept one is lost.
        const int err = errno;
        ::unlink(parked.c_str());
        syncDir(binDir_);
        history_.update([](HistoryState& h) {
            h.previous.clear();
            h.installedSha256 = std::exchange(h.previousSha256, std::string());
        });
        return std::unexpected(Error::fromErrno("rename " + parked + " " + previous_, err));
    }
    syncDir(binDir_);
    history_.update([&](HistoryState& h) {
        h.previous = takenOut;
        std::swap(h.installedSha256, h.previousSha256);
    });
    return {};
}

}  // namespace tui::update

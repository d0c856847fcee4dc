#include "update/probation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "update/install.h"
#include "update/release.h"

namespace tui::update {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Probation*> current{nullptr};

// Why `path` cannot be put back into place, or nothing.
std::optional<std::string> unusable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno).text();
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if ((st.st_mode & S_IXUSR) == 0) return path + " is not executable";
    if (auto elf = validateELF(path, thisArch); !elf) return elf.error().text();
    return std::nullopt;
}

}  // namespace

void setProbation(Probation* p) {
    current.store(p);
}
Probation* probation() {
    return current.load();
}

Probation::Probation(tunnel::Manager& m, ProbationTiming timing)
    : m_(m), timing_(std::move(timing)) {}

Probation::~Probation() {
    stop();
}

Expected<void> Probation::start() {
    m_.setRunObserver([this](tunnel::RunEvent e, std::uint64_t run) { onRun(e, run); });
    try {
        thread_ = std::thread(&Probation::run, this);
    } catch (const std::system_error& e) {
        return fail(std::string("start the update probation: ") + e.what());
    }
    return {};
}

void Probation::stop() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
        active_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Probation::tunnelHealthy() const {
    return m_.configured() && m_.connectedWithin(timing_.healthyWindow);
}

void Probation::begin(std::string oldVersion, std::string newVersion, std::uint64_t runsBefore,
                      bool healthyBefore) {
    {
        std::lock_guard lock(mu_);
        // A new installation replaces whatever was remembered.
        rolledBack_.reset();
        active_ = healthyBefore && !quit_;
        if (!active_) return;
        connected_ = false;
        runsBefore_ = runsBefore;
        ++generation_;
        begunAt_ = Clock::now();
        firstStart_.reset();
        oldVersion_ = std::move(oldVersion);
        newVersion_ = std::move(newVersion);
    }
    cv_.notify_all();
}

void Probation::end() {
    {
        std::lock_guard lock(mu_);
        active_ = false;
    }
    cv_.notify_all();
}

std::optional<Rollback> Probation::rolledBack() const {
    std::lock_guard lock(mu_);
    return rolledBack_;
}

bool Probation::rejected(std::string_view version) const {
    std::lock_guard lock(mu_);
    return rolledBack_ && rolledBack_->version == version;
}

void Probation::onRun(tunnel::RunEvent event, std::uint64_t run) {
    if (event == tunnel::RunEvent::tokenSaved) return end();
    {
        std::lock_guard lock(mu_);
        if (!active_ || run <= runsBefore_) return;
        if (event == tunnel::RunEvent::started && !firstStart_) firstStart_ = Clock::now();
        if (event == tunnel::RunEvent::connected) connected_ = true;
    }
    cv_.notify_all();
}

void Probation::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || active_; });
        if (quit_) return;
        if (connected_) {
            active_ = false;  // kept
            continue;
        }
        const auto deadline = firstStart_ ? *firstStart_ + timing_.period
                                          : begunAt_ + timing_.startGrace + timing_.period;
        const auto gen = generation_;
        if (cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        if (quit_ || !active_ || connected_ || gen != generation_ || Clock::now() < deadline)
            continue;
        // The rollback replaces the executable, so it waits for an update
        // that runs now (only tried: an update takes `mu_` under its lock).
        // The owner's ends this probation and an installation begins a new
        // one; a check that installs nothing leaves the rollback due.
        auto updating = tryUpdateLock();
        if (!updating.owns_lock()) {
            cv_.wait_for(lock, timing_.lockRetry);
            continue;
        }
        active_ = false;
        const std::string oldVersion = oldVersion_, newVersion = newVersion_;
        lock.unlock();
        rollBack(oldVersion, newVersion);
        updating.unlock();
        lock.lock();
    }
}

// Called with the update lock held.
void Probation::rollBack(const std::string& oldVersion, const std::string& newVersion) {
    const std::string binDir = joinPath(m_.appDir(), "bin");
    const std::string target = joinPath(binDir, std::string(thisArch.executable));
    const std::string previous = joinPath(binDir, previousName);
    const std::string within =
        " did not connect within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing_.period).count()) +
        " s";
    if (auto why = unusable(previous)) {
        logLine("Rollback of cloudflared skipped: " + newVersion + within +
                ", but the previous executable cannot be used: " + *why);
        return;
    }
    if (::rename(previous.c_str(), target.c_str()) != 0) {
        logLine("Rollback of cloudflared failed: " +
                Error::fromErrno("rename " + previous + " " + target, errno).text() + "; " +
                newVersion + " stays installed");
        return;
    }
    // Like the installation's rename, durable only once the directory is.
    syncDir(binDir);
    clearCacheTime();
    m_.stopProcess();
    m_.requestRestart();
    {
        std::lock_guard lock(mu_);
        rolledBack_ = Rollback{newVersion, oldVersion, utcNow()};
    }
    logLine("Rolled back cloudflared to " + oldVersion + ": " + newVersion + within);
}

}  // namespace tui::update

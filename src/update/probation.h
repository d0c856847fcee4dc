// The probation of a newly installed connector. After an installation made
// while the tunnel was healthy (a token saved and an edge connection held at
// some time in the 10 minutes before), the new connector must register an
// edge connection within 120 s of its first start; if it does not, the
// executable kept beside it (bin/.cloudflared-<arch>.previous) goes back into
// place and the connector restarts. The rejected version is remembered in
// memory, so the automatic updater does not install it again.
//
// The owner acting (a token save, a manual update, the service stopping) ends
// a probation without rollback. A verdict that falls while an update holds
// the update lock waits for it to finish. One long-lived thread, started at start-up,
// sleeps until a probation's deadline; nothing here blocks a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/arch.h"
#include "base/error.h"
#include "tunnel/manager.h"

namespace tui::update {

inline constexpr std::string_view previousName = thisArch.previous;

struct Rollback {
    std::string version;   // the rejected version
    std::string restored;  // the version running again
    std::string at;        // UTC, RFC 3339, "Z"
};

// The probation's times. The defaults are the service's; tests shrink them.
struct ProbationTiming {
    // From the new connector's first start to the verdict.
    std::chrono::steady_clock::duration period = std::chrono::seconds(120);
    // A new connector that never even starts is judged this long later
    // (the old one may take 4 s to end).
    std::chrono::steady_clock::duration startGrace = std::chrono::seconds(10);
    // How often a due rollback tries again while an update holds the lock.
    std::chrono::steady_clock::duration lockRetry = std::chrono::seconds(1);
    // How recent an edge connection makes the tunnel healthy.
    std::chrono::steady_clock::duration healthyWindow = std::chrono::minutes(10);
};

class Probation {
  public:
    explicit Probation(tunnel::Manager& m, ProbationTiming timing = {});
    ~Probation();
    Probation(const Probation&) = delete;
    Probation& operator=(const Probation&) = delete;

    // Starts the watcher thread and hears the manager's run events.
    Expected<void> start();
    // Ends any probation without rollback and joins the thread.
    void stop();

    // Whether an installation now would be watched.
    bool tunnelHealthy() const;
    // After a successful installation: watch the runs after `runsBefore`.
    void begin(std::string oldVersion, std::string newVersion, std::uint64_t runsBefore,
               bool healthyBefore);
    // The owner acted: no rollback for the probation running now.
    void end();

    std::optional<Rollback> rolledBack() const;
    // Whether `version` was rolled back (and no installation since).
    bool rejected(std::string_view version) const;

  private:
    void onRun(tunnel::RunEvent event, std::uint64_t run);
    void run();
    void rollBack(const std::string& oldVersion, const std::string& newVersion);

    tunnel::Manager& m_;
    const ProbationTiming timing_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool quit_ = false;
    bool active_ = false;
    bool connected_ = false;
    std::uint64_t runsBefore_ = 0;
    std::uint64_t generation_ = 0;  // one per probation begun
    std::chrono::steady_clock::time_point begunAt_{};
    std::optional<std::chrono::steady_clock::time_point> firstStart_;
    std::string oldVersion_;
    std::string newVersion_;
    std::optional<Rollback> rolledBack_;
    std::thread thread_;
};

// The process's probation (set at start-up; null in tests that build none).
void setProbation(Probation* p);
Probation* probation();

}  // namespace tui::update

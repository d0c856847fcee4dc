// The connector's executables in bin/: the one in place
// (`cloudflared-<arch>`), the one kept beside it (`.cloudflared-<arch>.previous`)
// and their history on disk. The updater (updater.h) holds the one instance;
// the installer, the rollback, the owner's restore and the update-status
// reply reach it through it.
//
// It knows which version is in place (told at start-up and by every change
// it makes) and so which version each run of the connector is; a run that
// registers an edge connection makes its version `proven`. Renames happen
// only under the update lock, held by the caller; each is flushed with its
// directory. The in-memory fields have their own small mutex, never held
// across a file operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/arch.h"
#include "base/error.h"
#include "update/history.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

// The connector's executable, and the one kept for a rollback or restore.
inline constexpr std::string_view connectorName = thisArch.executable;
inline constexpr std::string_view previousName = thisArch.previous;
// Appended to previousName while a restore trades the two places.
inline constexpr std::string_view swapSuffix = ".swap";

class Executables {
  public:
    Executables(const std::string& appDir, const std::string& dataDir);
    Executables(const Executables&) = delete;
    Executables& operator=(const Executables&) = delete;

    const std::string& binDir() const { return binDir_; }
    const std::string& target() const { return target_; }
    const std::string& previous() const { return previous_; }
    History& history() { return history_; }
    const History& history() const { return history_; }

    // Why the kept executable cannot go back into place, or nothing.
    std::optional<std::string> previousUnusable() const;
    // The version kept as `.previous` when it is usable; empty otherwise.
    std::string keptVersion() const;
    // Whether `.previous` is usable and holds a proven version that nobody
    // rejected: what a probation can fall back on.
    bool previousProven() const;

    // The version in place now (from its --version at start-up, or what a
    // change put there).
    void setInstalled(std::string version);
    std::string installed() const;
    // Hears `m`'s runs (before its supervisor starts).
    void listenTo(tunnel::Manager& m);
    // From the supervisor: a run started (it runs the version in place) and
    // a run registered an edge connection (its version is proven).
    void runStarted(std::uint64_t run);
    void runConnected(std::uint64_t run);

    // Whether an installation over the executable of `current` keeps it as
    // `.previous`: only a proven one replaces the kept executable. A version
    // learnt only now (from the installation's check) is recorded as proven
    // when a run of that executable held an edge.
    bool keepsReplaced(const std::string& current);
    // After an installation of `installed` over `replaced` (kept when
    // `keep`): the history with both digests, and the version in place. An
    // installation ends any rejection: a newer release came, or the owner
    // chose this one. When the kept executable is one to fall back on
    // (previousProven()), the same write records the probation (made `at`)
    // and returns it. Blocks on the digests.
    std::optional<ProbationRecord> recordInstall(const std::string& replaced,
                                                 const std::string& installed, bool keep,
                                                 const std::string& at = {});

    // At start-up, before the version in place is told: the history made to
    // agree with the files a power cut or crash left. A digest that differs
    // from its record means another file: `.previous` is asked its version,
    // a probation whose executable is no longer in place ends, a rollback
    // cut off before its rename is undone (its probation goes on). Blocks on
    // the digests and on one --version run at most.
    void reconcile();

    // Rollback: `.previous` renamed over the executable in place; nothing is
    // kept afterwards. Records `restored` as installed and ends the probation
    // record.
    Expected<void> putBack(const std::string& restored);
    // The owner's restore: `.previous` and the executable in place trade
    // places; at every instant the target is a complete executable.
    Expected<void> swap(const std::string& restored, const std::string& takenOut);

  private:
    const std::string binDir_;
    const std::string target_;
    const std::string previous_;
    History history_;

    mutable std::mutex mu_;  // guards installed_, run_, runVersion_ and unnamedProven_
    std::string installed_;
    std::uint64_t run_ = 0;
    std::string runVersion_;
    // A run of the executable in place held an edge while its version was
    // not known (its --version failed at start-up, on a loaded box, say).
    bool unnamedProven_ = false;
};

}  // namespace tui::update

// The connector's version text: the launcher run with "--version" under a 2 s
// deadline (killed at the deadline), standard output and error together,
// trimmed, cut to its first 100 bytes. "ukjent" when the run cannot start,
// fails or overruns, and without a run when others may write what it would
// run (app_files.h). Blocks up to 2 s, so only for worker threads.
//
// The run starts the real connector (tens of MiB and of milliseconds of CPU,
// several times that on a NAS), so the text is kept: VersionCache runs the
// command again only when the launcher or the executable it runs
// (bin/cloudflared-<arch> beside it) has another identity (file_identity.h),
// or after forget() (an installation, restore or rollback). A failed run is
// tried again at most once every 30 s. One run at a time: callers that come
// during one wait for it and take its text. The mutex is held only to look
// and to store, never across the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_identity.h"

namespace tui::tunnel {

inline constexpr const char* unknownVersion = "ukjent";

std::string cloudflaredVersion(const std::string& program,
                               std::chrono::milliseconds limit = std::chrono::seconds(2));

class VersionCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration failedRetry = std::chrono::seconds(30);

    explicit VersionCache(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // The version text of the launcher `program`, run again only as above.
    std::string get(const std::string& program);
    // The executable was replaced: the next get runs the command.
    void forget();

  private:
    struct Key {
        std::string program;
        std::optional<FileIdentity> launcher, executable;
        bool operator==(const Key&) const = default;
    };
    std::function<Clock::time_point()> now_;
    std::mutex mu_;  // guards the fields below
    std::condition_variable done_;
    bool running_ = false;
    std::uint64_t runs_ = 0;        // runs ended
    std::uint64_t generation_ = 0;  // forget() calls
    std::optional<Key> key_;        // of the kept text; none before a run
    std::uint64_t keptGeneration_ = 0;
    std::string text_;
    Clock::time_point ranAt_{};
};

}  // namespace tui::tunnel

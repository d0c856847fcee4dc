// The release cache: the last release check's result, reused for 15 minutes
// by checks that are not forced, and the single flight of the forced checks
// that anyone may ask for from the status page.
//
// Those run one at a time: one that comes while another runs waits for its
// result (one waits at most; a further one is refused at once, so waiting
// requests never take every status worker), and one that comes within 60 s
// of the last completed forced check is answered from the cache. The manual
// update's and the automatic updater's forced checks always ask the feed
// themselves, since they install what they find: they never wait for the
// status page's check nor take an older answer, and their result answers the
// status page's forced checks for the next 60 s like its own.
//
// The result of a check that began before the cache was cleared (the
// connector was replaced meanwhile) goes to its own callers but is not kept;
// checks asked for after the clear do not wait for it.
//
// Locking: `mu` guards every field; it is held only to look, copy or store,
// never across a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/single_flight.h"
#include "update/release.h"

namespace tui::update {

class ReleaseCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Check = std::function<UpdateInfo()>;

    static constexpr auto freshness = std::chrono::minutes(15);
    static constexpr auto forcedReuse = std::chrono::seconds(60);

    explicit ReleaseCache(std::function<Clock::time_point()> now = Clock::now);

    // The stored result while it is younger than 15 minutes.
    std::optional<UpdateInfo> fresh() const;
    // Runs `check` and keeps its result; a forced one starts the 60 s in
    // which the status page's forced checks are answered from it.
    UpdateInfo ask(const Check& check, bool forced);
    // The status page's forced check (see above). Nothing when it is
    // refused: another runs and one already waits for it.
    std::optional<UpdateInfo> askShared(const Check& check);
    // Makes the next check ask the feed; the stored result stays.
    void clearTime();

  private:
    // Keeps `info` unless the cache was cleared since the check began. The
    // caller holds `mu_`.
    void keep(const UpdateInfo& info, std::uint64_t began, bool forced);

    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    UpdateInfo stored_;
    std::optional<Clock::time_point> storedAt_;
    std::optional<Clock::time_point> forcedAt_;  // the last forced check kept
    std::uint64_t generation_ = 0;               // one more at every clear
    SingleFlight<UpdateInfo> flight_;            // the status page's forced checks
};

}  // namespace tui::update

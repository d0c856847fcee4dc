#include "update/release_cache.h"

#include <utility>

namespace tui::update {

namespace {
// A second status worker waits for the check under way; the third stays
// free for the rest of the page.
constexpr int maxWaiting = 1;
}  // namespace

ReleaseCache::ReleaseCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<UpdateInfo> ReleaseCache::fresh() const {
    std::lock_guard lock(mu);
    if (storedAt && now_() - *storedAt < freshness) return stored;
    return std::nullopt;
}

void ReleaseCache::clearTime() {
    std::lock_guard lock(mu);
    storedAt.reset();
    forcedAt.reset();
    ++generation;
    // Checks asked for from now on must see the new connector.
    flight.forget();
}

void ReleaseCache::keep(const UpdateInfo& info, std::uint64_t began, bool forced) {
    if (began != generation) return;
    const auto t = now_();
    stored = info;
    storedAt = t;
    if (forced) forcedAt = t;
}

UpdateInfo ReleaseCache::ask(const Check& check, bool forced) {
    std::uint64_t began;
    {
        std::lock_guard lock(mu);
        began = generation;
    }
    UpdateInfo info = check();
    std::lock_guard lock(mu);
    keep(info, began, forced);
    return info;
}

std::optional<UpdateInfo> ReleaseCache::askShared(const Check& check) {
    std::unique_lock lock(mu);
    if (!flight.running() && forcedAt && now_() - *forcedAt < forcedReuse) return stored;
    const std::uint64_t began = generation;
    auto landed = flight.ask(lock, check, maxWaiting);
    // Refused, or the check waited for threw.
    if (!landed || !landed->value) return std::nullopt;
    if (landed->ran) keep(*landed->value, began, true);
    return *landed->value;
}

}  // namespace tui::update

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
    std::lock_guard lock(mu_);
    if (storedAt_ && now_() - *storedAt_ < freshness) return stored_;
    return std::nullopt;
}

void ReleaseCache::clearTime() {
    std::lock_guard lock(mu_);
    storedAt_.reset();
    forcedAt_.reset();
    ++generation_;
    // Checks asked for from now on must see the new connector.
    flight_.forget();
}

void ReleaseCache::keep(const UpdateInfo& info, std::uint64_t began, bool forced) {
    if (began != generation_) return;
    const auto t = now_();
    stored_ = info;
    storedAt_ = t;
    if (forced) forcedAt_ = t;
}

UpdateInfo ReleaseCache::ask(const Check& check, bool forced) {
    std::uint64_t began;
    {
        std::lock_guard lock(mu_);
        began = generation_;
    }
    UpdateInfo info = check();
    std::lock_guard lock(mu_);
    keep(info, began, forced);
    return info;
}

std::optional<UpdateInfo> ReleaseCache::askShared(const Check& check) {
    std::unique_lock lock(mu_);
    if (!flight_.running() && forcedAt_ && now_() - *forcedAt_ < forcedReuse) return stored_;
    const std::uint64_t began = generation_;
    auto landed = flight_.ask(lock, check, maxWaiting);
    // Refused, or the check waited for threw.
    if (!landed || !landed->value) return std::nullopt;
    if (landed->ran) keep(*landed->value, began, true);
    return *landed->value;
}

}  // namespace tui::update

// Wall-clock times as the service writes them in replies and files: RFC 3339
// in UTC to the second ("2026-12-16T18:52:10Z"), and read back the same way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tui {

using WallClock = std::chrono::system_clock;

std::string utcStamp(WallClock::time_point t);
// Exactly the form utcStamp writes; nothing for anything else.
std::optional<WallClock::time_point> parseUtcStamp(std::string_view text);

}  // namespace tui

// The supervisor's wait before starting a connector that has ended again:
// 1 s at first, doubled while it is below 30 s, so 1, 2, 4, 8, 16, 32, 32 ...
#pragma once

#include <chrono>

namespace tui::tunnel {

constexpr std::chrono::seconds firstWait{1};

constexpr std::chrono::seconds nextWait(std::chrono::seconds wait) {
    return wait < std::chrono::seconds(30) ? 2 * wait : wait;
}

}  // namespace tui::tunnel

// The supervisor's wait before starting a connector that has ended again:
// `first` at first, doubled while it is below 30 times `first`; with 1 s that
// is 1, 2, 4, 8, 16, 32, 32 ...
#pragma once

#include <chrono>

namespace tui::tunnel {

constexpr std::chrono::steady_clock::duration nextWait(std::chrono::steady_clock::duration wait,
                                                       std::chrono::steady_clock::duration first) {
    return wait < 30 * first ? 2 * wait : wait;
}

}  // namespace tui::tunnel

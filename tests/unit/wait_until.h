// Polls a condition that another thread (the supervisor, a child) makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tui {

inline bool waitUntil(const std::function<bool()>& ok,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok();
}

}  // namespace tui

// Waiting for a descriptor under a deadline, for the blocking helpers that
// run on worker threads (metrics read, version command).
#pragma once

#include <chrono>

namespace tui::tunnel {

// Sleeps in poll() until `events` are ready on fd; false when the deadline
// passed first (or poll failed).
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace tui::tunnel

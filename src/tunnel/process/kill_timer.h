// Delayed kills: "send SIGKILL to this child at that time". One thread sleeps
// until the earliest entry is due (or a new one arrives) and never wakes
// otherwise. Each entry holds the child's ChildRef, so a kill that comes due
// after the child was reaped goes nowhere.
//
// The thread starts with the timer (at start-up; the constructor throws
// std::system_error when the system has none to give), so schedule, which a
// handler or the signal task calls, never starts one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/background_thread.h"
#include "tunnel/process/child.h"

namespace tui::tunnel {

class KillTimer {
  public:
    using Clock = std::chrono::steady_clock;

    KillTimer();
    ~KillTimer();
    KillTimer(const KillTimer&) = delete;
    KillTimer& operator=(const KillTimer&) = delete;

    // Arms one kill.
    void schedule(Clock::time_point due, std::shared_ptr<const ChildRef> child);

  private:
    struct Entry {
        Clock::time_point due;
        std::shared_ptr<const ChildRef> child;
    };
    void run(WakeChannel& channel);

    std::mutex mu_;  // guards entries_
    std::vector<Entry> entries_;
    BackgroundThread thread_;  // last: starts once the fields above exist
};

}  // namespace tui::tunnel

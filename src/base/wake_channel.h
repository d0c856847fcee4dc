// A stop/wake channel for one long-lived thread. `wake` leaves one signal (a
// pending one absorbs further ones, so none is lost and none is counted);
// `stop` closes the channel for good and wins over a pending signal. Each
// wait takes the signal it returns. Thread-safe; the mutex is held only to
// look and to set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tui {

class WakeChannel {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Event { stop, wake, elapsed };

    void wake() {
        {
            std::lock_guard lock(mu_);
            pending_ = true;
        }
        cv_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    bool stopped() const {
        std::lock_guard lock(mu_);
        return stopped_;
    }

    // Until a signal or the stop.
    Event wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready(); });
        return take();
    }
    // The same, or `elapsed` once `due` has come.
    Event waitUntil(Clock::time_point due) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, due, [&] { return ready(); })) return Event::elapsed;
        return take();
    }
    Event waitFor(Clock::duration wait) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, wait, [&] { return ready(); })) return Event::elapsed;
        return take();
    }

  private:
    bool ready() const { return stopped_ || pending_; }
    // The caller holds mu_ and ready() holds.
    Event take() {
        if (stopped_) return Event::stop;
        pending_ = false;
        return Event::wake;
    }

    mutable std::mutex mu_;  // guards pending_ and stopped_
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopped_ = false;
};

}  // namespace tui

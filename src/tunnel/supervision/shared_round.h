// One piece of slow work at a time, its result shared: a caller that comes
// while a round runs waits for that round and takes its result, and one that
// comes within `reuse` of the last result takes that result. So however many
// callers come, the work runs at most once per `reuse` (plus its own length).
//
// Nothing runs unless someone asks: no timer, no thread. The mutex is held
// only to look and to store, never while the work runs. A round that throws
// hands the turn to the next caller and stores nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/single_flight.h"

namespace tui::tunnel {

template <typename T>
class SharedRound {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SharedRound(
        Clock::duration reuse, std::function<Clock::time_point()> now = [] { return Clock::now(); })
        : reuse_(reuse), now_(std::move(now)) {}

    template <typename Work>
    std::shared_ptr<const T> get(Work&& work) {
        std::unique_lock lock(mu_);
        for (;;) {
            if (last_ && now_() - doneAt_ < reuse_) return last_;
            auto landed = flight_.ask(lock, work);  // never refused
            if (landed->ran) {
                last_ = landed->value;
                doneAt_ = now_();
                return last_;
            }
            if (landed->value) return landed->value;  // the round waited for
        }
    }

  private:
    const Clock::duration reuse_;
    const std::function<Clock::time_point()> now_;
    std::mutex mu_;  // guards everything below
    SingleFlight<T> flight_;
    std::shared_ptr<const T> last_;
    Clock::time_point doneAt_{};
};

}  // namespace tui::tunnel

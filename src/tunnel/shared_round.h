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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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
            if (!running_) break;
            const std::uint64_t round = rounds_;
            cv_.wait(lock, [&] { return rounds_ != round; });
            if (last_ && lastRound_ == rounds_) return last_;  // the round waited for
        }
        running_ = true;
        lock.unlock();
        std::shared_ptr<const T> result;
        try {
            result = std::make_shared<const T>(work());
        } catch (...) {
            end(nullptr);
            throw;
        }
        end(result);
        return result;
    }

  private:
    void end(std::shared_ptr<const T> result) {
        std::lock_guard lock(mu_);
        running_ = false;
        ++rounds_;
        if (result) {
            last_ = std::move(result);
            lastRound_ = rounds_;
            doneAt_ = now_();
        }
        cv_.notify_all();
    }

    const Clock::duration reuse_;
    const std::function<Clock::time_point()> now_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool running_ = false;
    std::uint64_t rounds_ = 0;  // rounds ended
    std::uint64_t lastRound_ = 0;
    std::shared_ptr<const T> last_;
    Clock::time_point doneAt_{};
};

}  // namespace tui::tunnel

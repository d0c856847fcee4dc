// Single flight: one run of a piece of slow work at a time, its result
// shared. An asker that comes while a run is under way waits for that run and
// takes its result, a failure too; one that comes after it has ended starts a
// run of its own. How long a result may be reused, and what a failure means,
// is the owner's to say (shared_round.h, release_cache.h).
//
// Locking: the owner's mutex guards this object. `ask` is entered with it
// held and returns with it held; it is released while the work runs and while
// an asker waits, never held across the work.
#pragma once

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tui {

template <typename T>
class SingleFlight {
  public:
    // What an asker got: the run's result (null when the work threw; the
    // asker that ran it gets the exception instead), and whether it ran it.
    struct Landed {
        std::shared_ptr<const T> value;
        bool ran = false;
    };

    // Runs `work`, or waits for the run under way. Nothing (at once) when
    // `maxWaiting` askers already wait for that run.
    template <typename Work>
    std::optional<Landed> ask(std::unique_lock<std::mutex>& lock, Work&& work,
                              int maxWaiting = INT_MAX) {
        if (flight_) {
            auto f = flight_;
            if (f->waiting >= maxWaiting) return std::nullopt;
            ++f->waiting;
            landed_.wait(lock, [&] { return f->done; });
            --f->waiting;
            return Landed{f->value, false};
        }
        auto f = std::make_shared<Flight>();
        flight_ = f;
        lock.unlock();
        std::shared_ptr<const T> value;
        try {
            value = std::make_shared<const T>(std::forward<Work>(work)());
        } catch (...) {
            lock.lock();
            land(f, nullptr);
            throw;
        }
        lock.lock();
        land(f, value);
        return Landed{std::move(value), true};
    }

    bool running() const { return flight_ != nullptr; }
    // Askers from now on do not wait for the run under way (what it works on
    // changed); those that wait for it still get its result.
    void forget() { flight_.reset(); }

  private:
    struct Flight {
        bool done = false;
        int waiting = 0;
        std::shared_ptr<const T> value;
    };

    void land(const std::shared_ptr<Flight>& f, std::shared_ptr<const T> value) {
        f->value = std::move(value);
        f->done = true;
        if (flight_ == f) flight_.reset();
        landed_.notify_all();
    }

    std::shared_ptr<Flight> flight_;  // the run under way
    std::condition_variable landed_;
};

}  // namespace tui

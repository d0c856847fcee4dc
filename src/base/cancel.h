// A cancellation signal shared between the owner of a piece of work (an HTTP
// request whose client may go away, a shutdown) and the blocking calls it
// makes (an outbound request, a download). Thread-safe; cancelling runs each
// registered callback once, on the cancelling thread, outside the lock; a
// callback must not remove itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tui {

class Cancel {
  public:
    using Id = std::uint64_t;

    // A signal that nothing ever cancels (background work).
    static std::shared_ptr<Cancel> background() { return std::make_shared<Cancel>(); }

    void cancel() {
        std::unique_lock lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        while (!callbacks_.empty()) {
            auto node = callbacks_.extract(callbacks_.begin());
            running_ = node.key();
            lock.unlock();
            node.mapped()();
            lock.lock();
            running_ = 0;
            cv_.notify_all();
        }
    }
    bool cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }
    // Registers `fn` to run on cancel; runs it at once (and returns 0) when
    // already cancelled. Callers remove it before what it touches goes away.
    Id onCancel(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            if (!cancelled_) {
                callbacks_.emplace(++next_, std::move(fn));
                return next_;
            }
        }
        fn();
        return 0;
    }
    // After remove returns, the callback is not running and will not run.
    void remove(Id id) {
        std::unique_lock lock(mu_);
        callbacks_.erase(id);
        cv_.wait(lock, [&] { return running_ != id || id == 0; });
    }

  private:
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool cancelled_ = false;
    Id next_ = 0;
    Id running_ = 0;  // the callback cancel() runs now, or 0
    std::map<Id, std::function<void()>> callbacks_;
};

using CancelPtr = std::shared_ptr<Cancel>;

}  // namespace tui

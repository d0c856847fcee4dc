#include "tunnel/kill_timer.h"

#include <signal.h>

#include <algorithm>

namespace tui::tunnel {

KillTimer::KillTimer() : thread_([this] { run(); }) {}

KillTimer::~KillTimer() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void KillTimer::schedule(Clock::time_point due, std::shared_ptr<const ChildRef> child) {
    {
        std::lock_guard lock(mu_);
        entries_.push_back(Entry{due, std::move(child)});
    }
    cv_.notify_all();
}

void KillTimer::run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
        if (entries_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (Clock::now() < first->due) {
            // Copy: schedule() may grow the vector while we wait.
            const Clock::time_point due = first->due;
            cv_.wait_until(lock, due);
            continue;
        }
        auto child = std::move(first->child);
        entries_.erase(first);
        lock.unlock();
        child->signal(SIGKILL);  // a child already gone is no failure
        child.reset();
        lock.lock();
    }
}

}  // namespace tui::tunnel

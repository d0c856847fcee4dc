#include "tunnel/process/kill_timer.h"

#include <signal.h>

#include <algorithm>
#include <system_error>

namespace tui::tunnel {

KillTimer::KillTimer() {
    // As std::thread does: the manager is built at start-up, where that is fatal.
    if (auto r =
            thread_.start("start thread", nullptr, [this](WakeChannel& channel) { run(channel); });
        !r)
        throw std::system_error(std::error_code(r.error().sysErrno(), std::generic_category()));
}

KillTimer::~KillTimer() = default;

void KillTimer::schedule(Clock::time_point due, std::shared_ptr<const ChildRef> child) {
    {
        std::lock_guard lock(mu_);
        entries_.push_back(Entry{due, std::move(child)});
    }
    thread_.wake();
}

void KillTimer::run(WakeChannel& channel) {
    using enum WakeChannel::Event;
    while (!channel.stopped()) {
        std::unique_lock lock(mu_);
        if (entries_.empty()) {
            lock.unlock();
            if (channel.wait() == stop) return;
            continue;
        }
        auto first = std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (Clock::now() < first->due) {
            // Copy: schedule() may grow the vector while we wait.
            const Clock::time_point due = first->due;
            lock.unlock();
            if (channel.waitUntil(due) == stop) return;
            continue;
        }
        auto child = std::move(first->child);
        entries_.erase(first);
        lock.unlock();
        child->signal(SIGKILL);  // a child already gone is no failure
    }
}

}  // namespace tui::tunnel

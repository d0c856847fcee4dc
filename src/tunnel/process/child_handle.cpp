#include "tunnel/process/child_handle.h"

#include <signal.h>

#include <utility>

namespace tui::tunnel {

void ChildHandle::deliver(const std::shared_ptr<const ChildRef>& child, bool arm) const {
    child->signal(SIGTERM);  // a failure is ignored: the kill follows
    // A stopped child acts on SIGTERM only once continued; left stopped it
    // would wait for the kill, or outlive a shutdown that ends first.
    child->signal(SIGCONT);
    if (arm) armKill_(child);
}

void ChildHandle::settle(std::shared_ptr<const ChildRef> child) {
    {
        std::lock_guard lock(mu_);
        child_ = std::move(child);
        settled_ = true;
        started_.store(child_ != nullptr, std::memory_order_release);
        // Under the lock: whoever waits for the settling must find the stop
        // already sent.
        if (stopWanted_ && child_) {
            killArmed_ = true;
            deliver(child_, true);
        }
    }
    settledCv_.notify_all();
}

void ChildHandle::stop() {
    std::shared_ptr<const ChildRef> child;
    bool arm = false;
    {
        std::lock_guard lock(mu_);
        if (!settled_) {
            stopWanted_ = true;
            return;
        }
        if (!child_) return;  // the start failed: nothing runs
        child = child_;
        arm = !std::exchange(killArmed_, true);
    }
    deliver(child, arm);
}

bool ChildHandle::stopAsked() const {
    std::lock_guard lock(mu_);
    return stopWanted_ || killArmed_;
}

bool ChildHandle::awaitSettled(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return settledCv_.wait_until(lock, deadline, [this] { return settled_; });
}

std::shared_ptr<const ChildRef> ChildHandle::child() const {
    std::lock_guard lock(mu_);
    return child_;
}

}  // namespace tui::tunnel

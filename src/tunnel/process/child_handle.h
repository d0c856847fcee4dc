// The connector's child as the other tasks see it. The supervisor publishes a
// handle (under the manager's lock) before it starts the child, and settles
// it once the start has ended: with the child's ref, or with none when the
// start failed. A stop asked for before then is kept and delivered by the
// settling, so a stop always reaches a child that is being started, and a
// shutdown that lands in a start never leaves a connector behind.
//
// Locking: `mu_` guards the fields below it. It is held only to read or set
// them and, while settling, to send the terminate signal and arm the kill (the
// child's and the kill timer's own locks are taken under it; nothing else
// is). `started` reads an atomic, so the manager may ask it under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tunnel/process/child.h"

namespace tui::tunnel {

class ChildHandle {
  public:
    // Arms the later kill of a stopped child; called at most once per child.
    using ArmKill = std::function<void(std::shared_ptr<const ChildRef>)>;

    explicit ChildHandle(ArmKill armKill) : armKill_(std::move(armKill)) {}
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;

    // The start has ended: `child` is the new child, or null when the start
    // failed. Delivers a stop asked for meanwhile. Called once.
    void settle(std::shared_ptr<const ChildRef> child);
    // Sends the child SIGTERM (and SIGCONT, should it be stopped) now and arms
    // its kill (the first stop only).
    // Before the start has settled it only notes the stop, for settle to
    // deliver; it never waits for the start.
    void stop();
    bool started() const { return started_.load(std::memory_order_acquire); }
    // The child once the start has settled with one; null before and after
    // a failed start.
    std::shared_ptr<const ChildRef> child() const;
    // Whether a stop was asked for: the child's end was ours, not its own.
    bool stopAsked() const;
    // Blocks until the start has settled or the deadline has passed; true
    // when it has settled.
    bool awaitSettled(std::chrono::steady_clock::time_point deadline) const;

  private:
    // Sends SIGTERM and, when `arm`, arms the kill.
    void deliver(const std::shared_ptr<const ChildRef>& child, bool arm) const;

    const ArmKill armKill_;
    std::atomic<bool> started_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable settledCv_;
    bool settled_ = false;
    bool stopWanted_ = false;  // a stop came before the start settled
    bool killArmed_ = false;
    std::shared_ptr<const ChildRef> child_;
};

}  // namespace tui::tunnel

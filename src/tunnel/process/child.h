// Child processes of the service (the connector and its version command).
//
// A child is started with posix_spawn: standard input from /dev/null, its
// standard output and error on the descriptors given, every other descriptor
// closed, signal dispositions reset to the default and the mask emptied (we
// ignore SIGPIPE ourselves). A signal reaches it only while it is unreaped,
// under the lock that reaps it, so no signal can ever reach a later process
// that was given the same PID; where the kernel has pidfds (5.3 on) it goes
// through the child's pidfd besides. A Child that goes out of scope unreaped
// is killed and reaped, so no zombie is left on any path.
//
// Kernels before 5.3 lack pidfd_open: there a small thread per child waits
// for its end without reaping it and then makes an eventfd readable, which
// stands in for the pidfd wherever the end is waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tui::tunnel {

// A pipe whose ends are close-on-exec and never 0, 1 or 2.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Expected<Pipe> makePipe();

// What other tasks keep of a child to signal it; a delayed kill may hold it
// after the Child is gone.
class ChildRef {
  public:
    ChildRef(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ChildRef(const ChildRef&) = delete;
    ChildRef& operator=(const ChildRef&) = delete;

    // Sends `sig` unless the child has been reaped; false if not delivered.
    bool signal(int sig) const;
    // Its process number, or -1 once reaped. The same number read before
    // and after a look at /proc/<pid> means the look was at this child: an
    // unreaped child keeps its number.
    pid_t pid() const;

  private:
    friend class Child;
    mutable std::mutex mu_;  // held to signal and to reap
    pid_t pid_;              // guarded by mu_; -1 once reaped
    const UniqueFd pidfd_;   // empty on kernels without pidfds
};

class Child {
  public:
    // Starts `path` with `args` (argv[0] is the path); the child's standard
    // output goes to `outFd` and its standard error to `errFd`.
    static Expected<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                 int outFd, int errFd);

    Child(Child&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          ref_(std::move(o.ref_)),
          exitEvent_(std::move(o.exitEvent_)),
          watcher_(std::move(o.watcher_)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    std::shared_ptr<const ChildRef> ref() const { return ref_; }
    // Turns readable once the child has ended: its pidfd, or the eventfd of
    // the thread that watches it.
    int exitFd() const { return ref_->pidfd_ ? ref_->pidfd_.get() : exitEvent_.get(); }
    // Blocks until the child has ended, reaps it and returns its wait status;
    // an error when it cannot be waited for (SIGCHLD ignored: ECHILD), which
    // is never an exit status.
    Expected<int> wait();
    // As wait, but gives up at the deadline (the child is left running);
    // nullopt then, and when the child cannot be waited for.
    std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline);

  private:
    Child(pid_t pid, std::shared_ptr<ChildRef> ref) : pid_(pid), ref_(std::move(ref)) {}
    // Kernels without pidfds: starts the thread that watches for the end.
    Expected<void> watch();

    pid_t pid_ = -1;  // -1 once reaped
    std::shared_ptr<ChildRef> ref_;
    UniqueFd exitEvent_;   // kernels without pidfds only
    std::thread watcher_;  // likewise; joined before the reap
};

// How a child ended, worded like Go's ProcessState: "exit status 3",
// "signal: killed", "signal: aborted (core dumped)". Empty for exit status 0.
std::string exitText(int waitStatus);

}  // namespace tui::tunnel

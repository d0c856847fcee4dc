// Child processes of the service (the connector and its version command).
//
// A child is started with posix_spawn: standard input from /dev/null, its
// standard output and error on the descriptors given, every other descriptor
// closed, signal dispositions reset to the default and the mask emptied (we
// ignore SIGPIPE ourselves). It is held by a pidfd, so a signal sent through
// it can never reach a reaped or later process. A Child that goes out of
// scope unreaped is killed and reaped, so no zombie is left on any path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

// Sends `sig` through a pidfd; false if it was not delivered.
bool sendSignal(const UniqueFd& pidfd, int sig);

class Child {
  public:
    // Starts `path` with `args` (argv[0] is the path); the child's standard
    // output goes to `outFd` and its standard error to `errFd`.
    static Expected<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                 int outFd, int errFd);

    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Shared so that a delayed kill can hold it after the child is reaped.
    const std::shared_ptr<const UniqueFd>& pidfd() const { return pidfd_; }
    // Blocks until the child has ended, reaps it and returns its wait status.
    int wait();
    // As wait, but gives up at the deadline (the child is left running).
    std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline);

  private:
    Child(pid_t pid, std::shared_ptr<const UniqueFd> pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_ = -1;  // -1 once reaped
    std::shared_ptr<const UniqueFd> pidfd_;
};

// How a child ended, worded like Go's ProcessState: "exit status 3",
// "signal: killed", "signal: aborted (core dumped)". Empty for exit status 0.
std::string exitText(int waitStatus);

}  // namespace tui::tunnel

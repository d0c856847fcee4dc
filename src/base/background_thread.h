// The shell of a long-lived background thread: the thread and its stop/wake
// channel (wake_channel.h). The body runs until it returns, which it does
// when a wait of the channel says stop. The shell is declared last in its
// owner, so that it is stopped and joined before what the body touches goes.
//
// Threads start only at start-up, where failing to get one is fatal anyway.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/wake_channel.h"

namespace tui {

class BackgroundThread {
  public:
    using Body = std::function<void(WakeChannel&)>;

    BackgroundThread() = default;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    // Stops and joins.
    ~BackgroundThread();

    // Starts `body` on a thread of its own, named `name` for ps and top
    // (nullptr: the process's name). A failure reads "<what>: <strerror>".
    Expected<void> start(std::string_view what, const char* name, Body body);

    void wake() { channel_.wake(); }
    bool stopped() const { return channel_.stopped(); }
    // Closes the channel: the body returns at its next wait. Does not wait.
    void stop() { channel_.stop(); }
    // Stops and waits until the body has returned.
    void join();

  private:
    WakeChannel channel_;
    std::thread thread_;
};

}  // namespace tui

// The shell of a long-lived background thread: the thread and its stop/wake
// channel (wake_channel.h). The body runs until it returns, which it does
// when a wait of the channel says stop. The shell is declared last in its
// owner, so that it is stopped and waited for before what the body touches
// goes.
//
// The thread is detached: the process ends with _exit and waits for no
// thread, and a thread that returned at a stop is then no leak. `join`
// waits for the body's return instead; after it the thread touches nothing
// of the shell's.
//
// Threads start only at start-up, where failing to get one is fatal anyway.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/wake_channel.h"

namespace tui {

class BackgroundThread {
  public:
    using Body = std::function<void(WakeChannel&)>;

    BackgroundThread() = default;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    // Stops and waits for the body's return.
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
    std::mutex mu_;  // guards running_
    std::condition_variable returned_;
    bool running_ = false;  // the body has not returned yet
};

}  // namespace tui

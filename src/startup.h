// The start-up's one way to fail (main.cpp): one log line and status 1.
// Once the supervisor runs, the connector is asked to end first (also when it
// is being started just now), so that the next start of the service finds no
// second one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "tunnel/supervision/manager.h"

namespace tui {

class StartUp {
  public:
    // How long the end of the process waits for a start of the connector in
    // progress (a start takes milliseconds; the exec of a launcher script).
    static constexpr auto startLimit = std::chrono::seconds(2);

    // From the supervisor's start on.
    void supervisorRuns(tunnel::Manager& m) { manager_ = &m; }
    [[noreturn]] void fail(const std::string& text) {
        if (manager_) {
            manager_->closeStop();
            manager_->stopProcess();
            manager_->awaitStart(startLimit);
        }
        logLine(text);
        endProcess(1);
    }
    template <typename T>
    T must(Expected<T> r) {
        if (!r) fail(r.error().text());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    // What starts a thread of its own throws when the system has none to give.
    template <typename T, typename... Args>
    std::unique_ptr<T> build(Args&&... args) {
        try {
            return std::make_unique<T>(std::forward<Args>(args)...);
        } catch (const std::system_error& e) {
            fail(std::string("start thread: ") + e.what());
        }
    }

  private:
    tunnel::Manager* manager_ = nullptr;
};

}  // namespace tui

#include "base/background_thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tui {

BackgroundThread::~BackgroundThread() {
    join();
}

Expected<void> BackgroundThread::start(std::string_view what, const char* name, Body body) {
    {
        std::lock_guard lock(mu_);
        running_ = true;
    }
    try {
        std::thread thread([this, body = std::move(body)] {
            body(channel_);
            // The last touch of the shell: its owner may go on from here.
            std::lock_guard lock(mu_);
            running_ = false;
            returned_.notify_all();
        });
        if (name) ::pthread_setname_np(thread.native_handle(), name);
        thread.detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(mu_);
        running_ = false;
        return std::unexpected(Error::fromErrno(what, e.code().value()));
    }
    return {};
}

void BackgroundThread::join() {
    stop();
    std::unique_lock lock(mu_);
    returned_.wait(lock, [this] { return !running_; });
}

}  // namespace tui

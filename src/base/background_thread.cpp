#include "base/background_thread.h"

#include <pthread.h>

#include <system_error>

namespace tui {

BackgroundThread::~BackgroundThread() {
    join();
}

Expected<void> BackgroundThread::start(std::string_view what, const char* name, Body body) {
    try {
        thread_ = std::thread([this, body = std::move(body)] { body(channel_); });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::fromErrno(what, e.code().value()));
    }
    if (name) ::pthread_setname_np(thread_.native_handle(), name);
    return {};
}

void BackgroundThread::join() {
    stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tui

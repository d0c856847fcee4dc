#include "base/io_thread.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace tui {

void runIoThread(boost::asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logLine(std::string("I/O thread: handler failed: ") + e.what());
        } catch (...) {
            logLine("I/O thread: handler failed: unknown exception");
        }
    }
}

}  // namespace tui

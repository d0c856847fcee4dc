#include "base/log.h"

#include "base/fd.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tui {
namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(prefix, n);
    line.append(message);
    line.push_back('\n');

    std::lock_guard lock(logMutex);
    // One write per line so lines from other processes sharing stderr do not interleave.
    writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tui

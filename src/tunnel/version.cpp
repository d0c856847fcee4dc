#include "tunnel/version.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/child.h"
#include "tunnel/deadline.h"
#include "tunnel/text.h"

namespace tui::tunnel {

namespace {

constexpr const char* unknownVersion = "ukjent";
constexpr std::size_t maxVersionText = 100;
// Only the start of the output can matter; the rest is read and dropped so
// the child never blocks on a full pipe.
constexpr std::size_t keptOutput = 64 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

std::string cloudflaredVersion(const std::string& program, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto pipe = makePipe();
    if (!pipe) return unknownVersion;
    auto child = Child::spawn(program, {"--version"}, pipe->write.get(), pipe->write.get());
    pipe->write.reset();
    if (!child) return unknownVersion;

    std::string output;
    char buf[4096];
    for (;;) {
        if (!pollUntil(pipe->read.get(), POLLIN, deadline))
            return unknownVersion;  // ~Child kills it
        ssize_t r = ::read(pipe->read.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::size_t room = keptOutput - output.size();
        output.append(buf, static_cast<std::size_t>(r) < room ? static_cast<std::size_t>(r) : room);
    }

    auto status = child->waitUntil(deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return unknownVersion;

    std::string_view text = trimFields(output);
    if (text.size() > maxVersionText) text = text.substr(0, maxVersionText);
    return std::string(text);
}

}  // namespace tui::tunnel

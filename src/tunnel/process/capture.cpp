#include "tunnel/process/capture.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "tunnel/process/line_splitter.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t drainLimit = 1 << 20;

struct Stream {
    UniqueFd fd;
    OutputStream name;
    LineSplitter lines{maxOutputLine, LineSplitter::Overflow::cut};
};

// Reads once from a ready stream; false when the stream has ended.
bool readOnce(Stream& s, char* buf, std::size_t size, std::size_t& total,
              const OnOutputLine& onLine) {
    ssize_t n = ::read(s.fd.get(), buf, size);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    total += static_cast<std::size_t>(n);
    s.lines.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                 [&](std::string_view line) { onLine(line, s.name); });
    return true;
}

void end(Stream& s, const OnOutputLine& onLine) {
    if (!s.fd) return;
    s.lines.finish([&](std::string_view line) { onLine(line, s.name); });
    s.fd.reset();
}

}  // namespace

void capture(UniqueFd out, UniqueFd err, int exitFd, const OnOutputLine& onLine) {
    Stream streams[2] = {
        {std::move(out), OutputStream::out, {maxOutputLine, LineSplitter::Overflow::cut}},
        {std::move(err), OutputStream::err, {maxOutputLine, LineSplitter::Overflow::cut}}};
    char buf[16384];
    bool exited = false;
    std::size_t drained = 0;

    while (streams[0].fd || streams[1].fd) {
        pollfd p[3];
        nfds_t n = 0;
        std::optional<nfds_t> at[2];
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].fd) continue;
            at[i] = n;
            p[n++] = pollfd{streams[i].fd.get(), POLLIN, 0};
        }
        const nfds_t exitAt = n;
        if (!exited) p[n++] = pollfd{exitFd, POLLIN, 0};

        // Once the child has ended, only data already there is wanted.
        int ready = ::poll(p, n, exited ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) break;  // ended and drained
        if (!exited && (p[exitAt].revents != 0)) exited = true;

        for (int i = 0; i < 2; ++i) {
            if (!at[i] || p[*at[i]].revents == 0) continue;
            std::size_t got = 0;
            if (!readOnce(streams[i], buf, sizeof buf, got, onLine)) end(streams[i], onLine);
            if (exited) drained += got;
        }
        if (drained > drainLimit) break;
    }
    end(streams[0], onLine);
    end(streams[1], onLine);
}

}  // namespace tui::tunnel

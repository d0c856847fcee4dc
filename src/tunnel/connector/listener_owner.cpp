/*
 * Finds who holds the listener of a local port by joining two views of /proc. The tables under
 * /proc/net give the inodes of the listening sockets, and socketLinks turns each into the text
 * "socket:[inode]" that a descriptor of that socket shows as its link target. heldBy then counts
 * how many of those texts appear among one process's descriptors. listenerOwner asks this about
 * one pid and wants them all, while portHolder walks the processes and takes the first that holds
 * at least one. Nothing is kept between calls, so an answer describes only the moment of reading.
 */
#include "tunnel/connector/listener_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "tunnel/connector/text.h"
#include "tunnel/process/line_splitter.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t maxTable = 4 << 20;
constexpr std::size_t maxRow = 512;
constexpr std::size_t maxDescriptors = 1 << 16;
// The st column is hexadecimal: 0A is 10, the kernel's TCP_LISTEN.
constexpr std::string_view listenState = "0A";

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir openDir(const std::string& path) {
    return Dir(::opendir(path.c_str()), ::closedir);
}

// Each row of a /proc/net table, up to the limits.
template <typename F>
void eachRow(const char* table, F&& onRow) {
    UniqueFd fd(::open(table, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    LineSplitter rows(maxRow, LineSplitter::Overflow::cut);
    char buf[16384];
    // The size asked for never exceeds what is left of maxTable, so the last read ends exactly at
    // the limit. A read interrupted by a signal is repeated, while any other error ends the table
    // like its end does.
    for (std::size_t read = 0; read < maxTable;) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxTable - read));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read += static_cast<std::size_t>(n);
        rows.feed(std::string_view(buf, static_cast<std::size_t>(n)), onRow);
    }
    rows.finish(onRow);
}

// Listening rows of `table` whose local address is one of `locals`.
void addListeners(const char* table, std::initializer_list<std::string> locals,
                  std::vector<std::string>& out) {
    eachRow(table, [&](std::string_view row) {
        const auto words = splitFields(row);
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        if (words.size() < 10 || words[3] != listenState || words[9] == "0") return;
        if (std::find(locals.begin(), locals.end(), words[1]) != locals.end())
            out.emplace_back(words[9]);
    });
}

// Four upper-case digits with leading zeros, as the table prints them: 80 gives ":0050" and 38084
// gives ":94C4".
std::string portHex(std::uint16_t port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    return hex;
}

bool isNumber(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// How many of `sockets` ("socket:[<inode>]") the process holds.
std::size_t heldBy(const std::string& pid, const std::vector<std::string>& sockets) {
    const std::string dir = "/proc/" + pid + "/fd";
    Dir fds = openDir(dir);
    if (!fds) return 0;  // another user's process: /proc does not tell us
    // A socket can be open under several descriptors. Marking it once keeps the count one of
    // distinct sockets, which the comparison in listenerOwner relies on.
    std::vector<bool> held(sockets.size());
    std::size_t count = 0;
    for (std::size_t seen = 0; seen < maxDescriptors && count < sockets.size(); ++seen) {
        const dirent* e = ::readdir(fds.get());
        if (e == nullptr) break;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(fds.get()), e->d_name, target, sizeof target);
        // readlinkat adds no terminating zero and cuts silently, so a full buffer may hold a
        // shortened target and is skipped. The "." and ".." entries are not links and fail here
        // too.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!held[i] && link == sockets[i]) {
                held[i] = true;
                ++count;
            }
    }
    return count;
}

std::vector<std::string> socketLinks(const std::vector<std::string>& inodes) {
    std::vector<std::string> out;
    for (const auto& inode : inodes) out.push_back("socket:[" + inode + "]");
    return out;
}

}  // namespace

std::vector<std::string> listenerInodes(std::uint16_t port) {
    const std::string p = portHex(port);
    std::vector<std::string> out;
    addListeners("/proc/net/tcp", {"0100007F" + p, "00000000" + p}, out);
    // /proc shows IPv6 addresses as four words in host order.
    addListeners("/proc/net/tcp6",
                 {std::string(32, '0') + p, "0000000000000000FFFF00000100007F" + p}, out);
    // unique drops only neighbouring duplicates, hence the sort before it.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ListenerOwner listenerOwner(pid_t pid, std::uint16_t port) {
    const auto inodes = listenerInodes(port);
    // Must come before the comparison below: with no sockets, 0 held of 0 would read as ours.
    if (inodes.empty()) return ListenerOwner::none;
    const auto sockets = socketLinks(inodes);
    // With two listeners of which the process holds one, 1 differs from 2 and the answer is
    // foreign. A process whose descriptors cannot be read holds 0 and is foreign as well.
    return heldBy(std::to_string(pid), sockets) == sockets.size() ? ListenerOwner::ours
                                                                  : ListenerOwner::foreign;
}

std::string portHolder(std::uint16_t port) {
    const auto sockets = socketLinks(listenerInodes(port));
    if (sockets.empty()) return {};
    Dir proc = openDir("/proc");
    if (!proc) return {};
    while (const dirent* e = ::readdir(proc.get())) {
        const std::string pid = e->d_name;
        // Only the all-digit entries of /proc are processes. Holding one of the sockets is enough
        // here.
        if (!isNumber(pid) || heldBy(pid, sockets) == 0) continue;
        auto comm = readSmallFile("/proc/" + pid + "/comm", 64);
        // The process may have ended since its descriptors were read; the pid is then reported
        // without a name.
        const std::string name = comm ? std::string(trimSpace(*comm)) : std::string();
        std::string out = "pid " + pid;
        if (!name.empty()) {
            std::string cleaned = sanitizeMessage(name);
            out += " (" + cleaned + ")";
        }
        return out;
    }
    return {};
}

}  // namespace tui::tunnel

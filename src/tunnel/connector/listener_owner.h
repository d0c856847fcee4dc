// Whose listener takes a connection to 127.0.0.1:<port>: the sockets that
// /proc/net/tcp and tcp6 show listening there (on 127.0.0.1, on every IPv4
// address, on ::ffff:127.0.0.1 or on every address of a dual-stack socket),
// by inode (/proc does not tell an IPv6-only socket on every address from a
// dual-stack one, so both count), and whether a process holds every one of them among its
// descriptors (/proc/<pid>/fd).
//
// Bounded: each table is read up to 4 MiB, as lines of at most 512 bytes; a
// process's descriptors up to 65,536 entries. A listener past those limits
// is not seen, and one process whose descriptors cannot be read (another
// user's) holds none. No lock; only for worker threads (the reads are files,
// not the network, but /proc may be large).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tui::tunnel {

// The inodes of the sockets listening where 127.0.0.1:port connects.
std::vector<std::string> listenerInodes(std::uint16_t port);

enum class ListenerOwner {
    none,     // nothing listens there
    ours,     // `pid` holds every listening socket there
    foreign,  // something listens there that `pid` does not hold
};

ListenerOwner listenerOwner(pid_t pid, std::uint16_t port);

// "pid 1234 (python3)" for a process that holds the listener of
// 127.0.0.1:port, when /proc shows it to us; empty otherwise.
std::string portHolder(std::uint16_t port);

}  // namespace tui::tunnel

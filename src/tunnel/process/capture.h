// Reading a child's standard output and standard error as lines.
//
// Both streams are read in one loop that sleeps in poll() until a stream has
// data or the child has ended (`exitFd`, Child::exitFd, turns readable).
// After the end, what is already in the pipes is still read (up to 1 MiB, in
// case a grandchild keeps writing), then both streams are closed. A line may
// take 262,144 bytes with its line end; a longer one is cut to that length
// and the rest of it skipped, so the connector never blocks on a full pipe.
#pragma once

#include <functional>
#include <string_view>

#include "base/fd.h"

namespace tui::tunnel {

constexpr std::size_t maxOutputLine = 262144;

enum class OutputStream { out, err };
using OnOutputLine = std::function<void(std::string_view line, OutputStream from)>;

// Calls onLine for every line of either stream, in the order read, with the
// stream it came from. Returns
// when both streams have ended, or when the child has ended and the pipes
// have been drained. A read error ends that stream.
void capture(UniqueFd out, UniqueFd err, int exitFd, const OnOutputLine& onLine);

}  // namespace tui::tunnel

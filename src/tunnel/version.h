// The connector's version text: the launcher run with "--version" under a 2 s
// deadline (killed at the deadline), standard output and error together,
// trimmed, cut to its first 100 bytes. "ukjent" when the run cannot start,
// fails or overruns. Blocks up to 2 s, so only for worker threads.
#pragma once

#include <chrono>
#include <string>

namespace tui::tunnel {

std::string cloudflaredVersion(const std::string& program,
                               std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tui::tunnel

// The service log: one line per call on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". One mutex orders lines from
// all threads. Secrets never reach it: callers pass cleaned text only.
#pragma once

#include <string_view>

namespace tui {

void logLine(std::string_view message);

}  // namespace tui

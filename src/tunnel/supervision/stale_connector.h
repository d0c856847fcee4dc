// Never a second connector: a connector left running by an earlier life of
// this service (killed with SIGKILL, say, by the OOM killer) still holds the
// metrics port and runs with the old token. Before the first start, every
// process of our user whose command line names this app's token file is
// ended: SIGTERM, then SIGKILL after 4 s, with one log line each.
//
// Runs once at start-up, before the supervisor; it blocks up to about 4 s
// per stubborn connector.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tui::tunnel {

// Whether a NUL-separated command line passes `tokenFile` to --token-file.
bool namesTokenFile(std::string_view cmdline, std::string_view tokenFile);

// Ends the leftover connectors; `procDir` is /proc except in tests.
void stopLeftoverConnectors(const std::string& tokenFile,
                            std::chrono::milliseconds killAfter = std::chrono::seconds(4),
                            const std::string& procDir = "/proc");

}  // namespace tui::tunnel

// The update routes: GET /api/update-status (the release check, from the
// cache unless ?force=1) and POST /api/update-cloudflared (a forced check,
// then the installation when a newer release exists; one update at a time).
// Both block on the network: worker threads only.
#pragma once

#include "http/message.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

void handleUpdateStatus(const tunnel::Manager& m, const http::Request& r, http::Response& w);
void handleCloudflaredUpdate(tunnel::Manager& m, const http::Request& r, http::Response& w);

}  // namespace tui::update

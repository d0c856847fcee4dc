// The update routes: GET /api/update-status (the release check, from the
// cache unless ?force=1) and POST /api/update-cloudflared (a forced check,
// then the installation when a newer release exists; one update at a time).
// Both block on the network: worker threads only.
#pragma once

#include "http/message.h"

namespace tui::update {

class Updater;

// /api/update-status, for GET only (the route refuses other methods): the
// release check, from the cache unless "force=1" asks for a fresh one, which
// is shared (checkLatestShared): a plain 503 when it is refused.
void handleUpdateStatus(Updater& u, const http::Request& r, http::Response& w);
// /api/update-cloudflared, for POST only: a forced check, then the install
// of a newer release and a restart of the connector; one at a time.
void handleCloudflaredUpdate(Updater& u, const http::Request& r, http::Response& w);

}  // namespace tui::update

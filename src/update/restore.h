// The owner's restore: POST /api/restore-cloudflared puts the kept
// executable (`.previous`) back into place and keeps the one it replaces as
// `.previous`, restarts the connector, makes the next check ask the feed,
// and records the version taken out as rejected, so the automatic updater
// leaves it alone. For releases that connected at first and degraded later,
// which only the owner can judge.
//
// It takes the update lock (only tried: 409 while an update runs). Blocks
// for a version run (up to 2 s) and a few renames: worker threads only.
#pragma once

#include "http/message.h"

namespace tui::update {

class Updater;

// /api/restore-cloudflared, for POST only (the route refuses other methods).
void handleRestore(Updater& u, const http::Request& r, http::Response& w);

}  // namespace tui::update

#include "update/restore.h"

#include <boost/json/object.hpp>

#include "base/log.h"
#include "http/replies.h"
#include "tunnel/connector/version.h"
#include "tunnel/supervision/manager.h"
#include "update/updater.h"

namespace tui::update {

void handleRestore(Updater& u, const http::Request&, http::Response& w) {
    auto lock = u.tryLock();
    if (!lock.owns_lock()) return http::writeError(w, "An update is already running", 409);
    Executables& files = u.files();
    const std::string restored = files.keptVersion();
    if (restored.empty()) return http::writeError(w, "No previous version is kept", 409);
    // What runs now, asked of the executable itself: the history may not
    // know it (an executable put there by hand).
    const std::string takenOut = versionIn(u.manager().version());
    if (auto r = files.swap(restored, takenOut); !r) {
        logLine("Restore of cloudflared failed: " + r.error().text());
        return http::writeError(w, "Could not restore the previous version", 500);
    }
    // A change the owner made: no probation judges it, and the version taken
    // out counts as rejected.
    u.probation().end();
    files.history().update([&](HistoryState& h) {
        h.rolledBack = Rollback{takenOut, restored, utcNow()};
    });
    u.executableChanged(ExecutableChange::restored, takenOut, restored);
    logLine("Restored cloudflared " + restored + " in place of " + takenOut);
    boost::json::object o;
    o["ok"] = true;
    o["version"] = restored;
    http::writeJSON(w, 200, o);
}

}  // namespace tui::update

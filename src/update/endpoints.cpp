#include "update/endpoints.h"

#include <boost/json/object.hpp>

#include "http/replies.h"
#include "update/updater.h"

namespace tui::update {

namespace json = boost::json;

namespace {

json::object infoJson(Executables& files, const UpdateInfo& info) {
    json::object o;
    o["currentVersion"] = info.CurrentVersion;
    if (!info.LatestVersion.empty()) o["latestVersion"] = info.LatestVersion;
    o["updateAvailable"] = info.UpdateAvailable;
    if (!info.CheckedAt.empty()) o["checkedAt"] = info.CheckedAt;
    if (info.Error) o["error"] = info.Error->text();
    // Only while an executable is kept, or a rollback remembered; callers
    // that do not know the members see the same reply as before.
    if (auto kept = files.keptVersion(); !kept.empty()) o["previous"] = kept;
    if (auto rb = files.history().state().rolledBack) {
        json::object r;
        r["version"] = rb->version;
        r["restored"] = rb->restored;
        r["at"] = rb->at;
        o["rolledBack"] = std::move(r);
    }
    return o;
}

json::object updatedJson(bool updated, const std::string& version) {
    json::object o;
    o["ok"] = true;
    o["updated"] = updated;
    o["version"] = version;
    return o;
}

}  // namespace

void handleUpdateStatus(Updater& u, const http::Request& r, http::Response& w) {
    const bool force = r.queryValue("force") == std::optional<std::string>("1");
    if (!force) return http::writeJSON(w, 200, infoJson(u.files(), u.checkLatest(false)));
    // Anyone may ask, as often as they like: one check at a time serves them.
    auto info = u.checkLatestShared();
    if (!info) return http::plainError(w, "Service Unavailable", 503);
    http::writeJSON(w, 200, infoJson(u.files(), *info));
}

void handleCloudflaredUpdate(Updater& u, const http::Request& r, http::Response& w) {
    auto lock = u.tryLock();
    if (!lock.owns_lock()) return http::writeError(w, "An update is already running", 409);
    // A probation running now goes on unless an installation replaces it.
    UpdateInfo info = u.checkLatest(true);
    if (info.Error) return http::writeError(w, info.Error->text(), 502);
    if (!info.UpdateAvailable)
        return http::writeJSON(w, 200, updatedJson(false, info.CurrentVersion));
    // A client that goes away cancels the download; the installed
    // executable then stays as it was.
    auto cancel = r.cancel ? r.cancel : Cancel::background();
    if (auto done = u.activateRelease(*cancel, info); !done)
        return http::writeError(w, done.error().text(), 502);
    http::writeJSON(w, 200, updatedJson(true, info.LatestVersion));
}

}  // namespace tui::update

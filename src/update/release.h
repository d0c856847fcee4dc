// The release check: which connector version is installed, and whether the
// official release feed offers a newer one that may be installed.
//
// Every outcome, failures included, is one UpdateInfo, stored in the
// updater's release cache (release_cache.h) and reused for 15 minutes by
// checks that are not forced. The cache's mutex is held only to copy, store
// or clear; never across the version command or the network. Checks may run
// side by side, except the status page's forced ones, which share one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

class ReleaseCache;

struct ReleaseAsset {
    std::string Name;
    std::string BrowserDownloadURL;
    std::string Digest;
    std::int64_t Size = 0;
    // The digest the release notes list for this asset; no JSON member.
    std::string notesDigest;
};

struct UpdateInfo {
    std::string CurrentVersion;  // "0.0.0" when none was found
    std::string LatestVersion;   // set only on success
    bool UpdateAvailable = false;
    std::string CheckedAt;  // UTC, RFC 3339, "Z"
    // Why the check failed, worded for the page; none on success.
    std::optional<tui::Error> Error;
    ReleaseAsset asset;  // carried to the installer; never written out
};

// Asks the feed (or, unless `force`, answers from a fresh cache). Never
// fails as a call: failures are in Error. Blocks up to the 2 s version
// command plus the 12 s request, so only for worker threads and the updater.
UpdateInfo checkLatest(ReleaseCache& cache, const tunnel::Manager& m, bool force);
// The status page's forced check: shared with one under way, or the result
// of a forced check completed within the last 60 s. Nothing when refused
// (one runs and another already waits for it).
std::optional<UpdateInfo> checkLatestShared(ReleaseCache& cache, const tunnel::Manager& m);

// The leftmost \d{4}\.\d{1,2}\.\d{1,3} in `text` (ASCII digits), or "0.0.0".
std::string versionIn(std::string_view text);
// 1 when a is the higher version, -1 when b is, 0 when equal (three numeric
// components; a component that is not a number counts as 0).
int compareVersions(std::string_view a, std::string_view b);
// Now in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string utcNow();

}  // namespace tui::update

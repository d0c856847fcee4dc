// Release installation: download the chosen asset beside the connector
// executable, verify size, digest and ELF header, and rename it into place in
// one step; then make the next check ask the feed and restart the connector.
//
// A failure leaves the installed executable byte-for-byte unchanged, the
// connector running and no ".cloudflared-update-*" file behind. The caller
// holds the update lock: one installation at a time in the process.
#pragma once

#include <mutex>
#include <string>

#include "base/arch.h"
#include "base/error.h"
#include "net/cancel.h"
#include "update/release.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

// The process-wide update lock; only ever tried. The returned lock owns it
// when it was free.
std::unique_lock<std::mutex> tryUpdateLock();

// Downloads, checks and renames into place; the texts of every failure are
// the installer's own. Blocks up to the 5-minute download deadline, ends
// early when `cancel` fires.
// `keepReplaced`: the executable in place becomes `.previous`; otherwise
// `.previous` stays as it is.
Expected<void> installRelease(const tunnel::Manager& m, net::Cancel& cancel, const UpdateInfo& info,
                              bool keepReplaced = true);
// installRelease, then clearCacheTime, the history and the probation, and
// a restart of the connector. The replaced executable is kept only when
// it is the proven one; a probation begins when a proven one is kept.
Expected<void> activateRelease(tunnel::Manager& m, net::Cancel& cancel, const UpdateInfo& info);
// Removes what an installation or a restore cut off by a stop, a crash or a
// power cut left in bin/ (a partial download, the kept executable's staging
// or parking link), with a log line each. At start-up everything; at the end
// of the process, while an installation may still run, only what the caller
// says.
enum class Leftovers { all, downloadsOnly };
void removeLeftovers(const std::string& appDir, Leftovers which = Leftovers::all);
// Whether the file's ELF header is a little-endian executable of the
// architecture (class and machine).
Expected<void> validateELF(const std::string& path, const Arch& arch);

}  // namespace tui::update

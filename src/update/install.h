// Release installation: download the chosen asset beside the connector
// executable, verify size, digest and ELF header, and rename it into place in
// one step (the updater then makes the next check ask the feed and restarts
// the connector).
//
// A failure leaves the installed executable byte-for-byte unchanged, the
// connector running and no ".cloudflared-update-*" file behind. The caller
// holds the update lock (updater.h): one installation at a time.
#pragma once

#include <string>

#include "base/arch.h"
#include "base/cancel.h"
#include "base/error.h"
#include "update/release.h"

namespace tui::tunnel {
class Manager;
}

namespace tui::update {

// Downloads, checks and renames into place; the texts of every failure are
// the installer's own. Blocks up to the 5-minute download deadline, ends
// early when `cancel` fires.
// `keepReplaced`: the executable in place becomes `.previous`; otherwise
// `.previous` stays as it is.
Expected<void> installRelease(const tunnel::Manager& m, Cancel& cancel, const UpdateInfo& info,
                              bool keepReplaced = true);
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

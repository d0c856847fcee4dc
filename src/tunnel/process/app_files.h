// What the service executes from the app directory: bin/, the launcher in
// it and the connector beside the launcher. Anyone who may write one of them
// runs code as us, so before each start of the connector (and at start-up)
// group and others lose write access to each of them that is ours, and one
// that they may write and that is not ours stops the start.
//
// Each file is opened (links followed, without blocking on a FIFO), and its
// mode read and changed through that descriptor, so what is changed is what
// was looked at. A file that is missing is no concern here (the launcher
// says so when it runs). No lock; three opens and at most three fchmods.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tui::tunnel {

struct AppFiles {
    // Those that group or others could write and now cannot.
    std::vector<std::string> tightened;
    // The first that group or others may write and that stays so (not ours,
    // or the change failed), with why; empty when none.
    std::string unsafe;
    std::string unsafeWhy;  // "owner uid 1000, mode 0775"
};

// Checks (and tightens) bin/, the launcher and the connector beside it, for
// the user `self`.
AppFiles tightenAppFiles(const std::string& launcher, uid_t self);

// The one line that says what was tightened; nothing when nothing was.
std::optional<std::string> tightenedLine(const AppFiles& files);

// The line for a start that did not happen because of `files.unsafe`.
std::string refusedLine(const AppFiles& files);

}  // namespace tui::tunnel

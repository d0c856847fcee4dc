// The data directory holds the token and the PIN's key, so at start it is
// made ours alone: a directory that another user owns, or that group or
// others may write (where they could swap our files), is set to 0700 and
// said so in one log line.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tui {

// Tightens `dir` (already made) to 0700 unless it is owned by `self` and
// neither group nor others may write it. Returns the line to log: what was
// found and what was done, or why it could not be done; nothing when the
// directory was already ours alone.
std::optional<std::string> tightenDataDir(const std::string& dir, uid_t self);

}  // namespace tui

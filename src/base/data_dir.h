// The data directory holds the token and the PIN's key. At start it is
// created when missing and made ours alone: a directory that another user
// owns, or that group or others may write (where they could swap our files),
// is set to 0700 and said so in one log line.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace tui {

// mkdir -p with mode 0700 for what it creates; an existing directory is used
// as it is. Fails when `dir` is not a directory in the end.
Expected<void> makeDataDir(const std::string& dir);

// Tightens `dir` (already made) to 0700 unless it is owned by `self` and
// neither group nor others may write it. Returns the line to log: what was
// found and what was done, or why it could not be done; nothing when the
// directory was already ours alone.
std::optional<std::string> tightenDataDir(const std::string& dir, uid_t self);

}  // namespace tui

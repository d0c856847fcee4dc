// Atomic replacement of the small state files (token, PIN, settings).
//
// The content goes to "<path>.new" (any old one removed first, then created
// anew with mode 0600, never through a symbolic link), is flushed to
// stable storage, renamed over <path>, and the directory is synced, so that a
// power cut leaves either the old or the new file, never a torn one. Each step
// reports its own failure so callers can answer with their own texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tui {

enum class ReplaceStep { write, chmod, rename };

struct ReplaceError {
    ReplaceStep step;
    Error error;
};

// Writes `content` to path + ".new" and renames it over `path`.
// After a failed write the ".new" file is left as the write left it (the next
// save removes it); after a failed chmod or rename it is removed.
std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view content);

// Flushes a directory, so that a rename in it survives a power cut; best
// effort (the rename has happened either way).
void syncDir(const std::string& dir);

// Reads a whole file of at most `limit` bytes; a longer one fails with EFBIG.
Expected<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace tui

// The SHA-256 digests that the connector's release notes list. Its releases
// carry, under a "SHA256 Checksums" heading, one line per file:
// "<asset name>: <64 hex digits>", usually inside a code block. Reads only
// the text it is given (the notes are at most the 2 MiB of the release reply).
#pragma once

#include <string>
#include <string_view>

namespace tui::update {

// The digest listed for `assetName` after the heading, as written (trimmed),
// or "" when the notes list none. A line naming the asset with something
// other than a digest after it is returned as it is, so that it fails the
// download's check rather than let it pass unchecked.
std::string notesDigest(std::string_view notes, std::string_view assetName);

}  // namespace tui::update

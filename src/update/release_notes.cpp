#include "update/release_notes.h"

#include "base/strings.h"

namespace tui::update {

namespace {

constexpr std::string_view heading = "SHA256 Checksums";

bool isHeading(std::string_view line) {
    for (std::size_t i = 0; i + heading.size() <= line.size(); ++i)
        if (equalsIgnoreCase(line.substr(i, heading.size()), heading)) return true;
    return false;
}

}  // namespace

std::string notesDigest(std::string_view notes, std::string_view assetName) {
    bool listed = false;  // past the heading
    while (!notes.empty()) {
        const auto end = notes.find('\n');
        const std::string_view line = trimSpace(notes.substr(0, end));
        notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
        if (!listed) {
            listed = isHeading(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != assetName)
            continue;
        return std::string(trimSpace(line.substr(colon + 1)));
    }
    return {};
}

}  // namespace tui::update

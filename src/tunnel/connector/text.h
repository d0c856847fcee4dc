// Text handling for what the connector writes. Nothing here allocates beyond
// its result.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace tui::tunnel {

// The cleaning every connector text gets before it is logged, stored or
// shown: the first 500 bytes (the cut may split a character), and from the
// first "eyJ" on, "[token skjult]" instead of the rest.
std::string sanitizeMessage(std::string_view text);

// key=value words of a line. The value loses the double quotes at its ends;
// a later key replaces an earlier one; words without "=" are skipped.
std::map<std::string, std::string> logFields(std::string_view line);

}  // namespace tui::tunnel

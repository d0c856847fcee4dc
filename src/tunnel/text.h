// Text handling for what the connector writes and what the owner pastes.
//
// White space here is Unicode white space (as Go's strings.Fields counts it),
// because pasted commands can hold no-break spaces and the connector's log
// fields are split the same way. Nothing here allocates beyond its result.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tui::tunnel {

// Length in bytes of the white-space character at s[i], or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t i);
// Words between runs of white space; no empty words.
std::vector<std::string_view> splitFields(std::string_view s);
// `s` without white space at either end.
std::string_view trimFields(std::string_view s);

// The cleaning every connector text gets before it is logged, stored or
// shown: the first 500 bytes (the cut may split a character), and from the
// first "eyJ" on, "[token skjult]" instead of the rest.
std::string sanitizeMessage(std::string_view text);

// key=value words of a line. The value loses the double quotes at its ends;
// a later key replaces an earlier one; words without "=" are skipped.
std::map<std::string, std::string> logFields(std::string_view line);

}  // namespace tui::tunnel

// Small text helpers shared by the parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tui {

// ASCII white space as the platform's trimming counts it (space, \t \n \v \f \r).
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
// Splits at runs of white space; no empty words.
std::vector<std::string_view> splitWords(std::string_view s);
// A decimal integer: optional "+" or "-", then digits only, within int64.
std::optional<std::int64_t> parseInt64(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toHex(const unsigned char* data, std::size_t n);

}  // namespace tui

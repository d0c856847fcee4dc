// Small text helpers shared by the parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tui {

// Two kinds of white space: ASCII (space, \t \n \v \f \r), as header and
// cookie values are trimmed, and Unicode (as Go's strings.Fields counts it),
// because pasted commands can hold no-break spaces and the connector's log
// fields are split the same way.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
// Length in bytes of the Unicode white-space character at s[i], or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t i);
// Words between runs of Unicode white space; no empty words.
std::vector<std::string_view> splitFields(std::string_view s);
// `s` without Unicode white space at either end.
std::string_view trimFields(std::string_view s);
// `s` without any of the characters of `set` at either end (quotes).
std::string_view trimChars(std::string_view s, std::string_view set);
// A decimal integer: optional "+" or "-", then digits only, within int64.
std::optional<std::int64_t> parseInt64(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Hex digits: the digit for 0..15, the value of a digit (-1 for none), and
// bytes as lower-case hex.
char hexDigit(unsigned v, bool upper = false);
int hexValue(char c);
std::string toHex(const unsigned char* data, std::size_t n);

}  // namespace tui

// Request-target helpers: percent-decoding and the path cleaning that the
// router answers with a redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tui::http {

// Decodes %XX escapes (and "+" as blank when `plusIsSpace`). Malformed
// escapes give nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The cleaned form of an absolute path: no doubled slashes, no "." or ".."
// elements; a trailing slash is kept (except that "/" stays "/").
std::string cleanPath(std::string_view path);

}  // namespace tui::http

// Request-target helpers: splitting a target into path and query,
// percent-decoding, and the path cleaning that the router answers with a
// redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tui::http {

struct Target {
    std::string path;   // decoded
    std::string query;  // raw, without "?"
};

// The path and query of a request target in origin form ("/a?b") or
// absolute form ("http://host/a?b"; only the path and query count). Any
// other form, or a malformed escape in the path, gives nullopt.
std::optional<Target> parseTarget(std::string_view target);

// Decodes %XX escapes (and "+" as blank when `plusIsSpace`). Malformed
// escapes give nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The cleaned form of an absolute path: no doubled slashes, no "." or ".."
// elements; a trailing slash is kept (except that "/" stays "/").
std::string cleanPath(std::string_view path);
// A cleaned path escaped again, for a Location header.
std::string escapePath(std::string_view path);

}  // namespace tui::http

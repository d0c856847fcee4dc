// Paths of the app package, formed once at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui {

// Joins with one "/" and cleans the result (no doubled separators, no "." or
// ".." elements). Symbolic links are not resolved.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanFilePath(std::string_view p);

// The app directory: the directory part of the start path, made absolute
// against `cwd`. A bare name ("tunnel-ui") or "./tunnel-ui" gives `cwd`.
std::string appDirFrom(std::string_view startPath, std::string_view cwd);
// The same for this process: the working directory is asked only for a
// relative start path (it may be gone). Links are not resolved.
Expected<std::string> appDirOfStart(std::string_view startPath);

// The HTTPS port when the port variable does not name one.
inline constexpr std::uint16_t defaultPort = 38083;

// The HTTPS port from the value of the port variable (null when unset):
// 1025..65535 is taken as it is, anything else gives defaultPort.
std::uint16_t choosePort(const char* value);

}  // namespace tui

#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/strings.h"

namespace tui {

std::string cleanFilePath(std::string_view p) {
    if (p.empty()) return ".";
    bool absolute = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t start = i;
        while (i < p.size() && p[i] != '/') ++i;
        std::string_view e = p.substr(start, i - start);
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        parts.push_back(e);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string s(a);
    s.push_back('/');
    s.append(b);
    return cleanFilePath(s);
}

std::string appDirFrom(std::string_view startPath, std::string_view cwd) {
    auto slash = startPath.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                           : slash == 0                    ? std::string_view("/")
                                                           : startPath.substr(0, slash);
    if (!dir.empty() && dir.front() == '/') return cleanFilePath(dir);
    return joinPath(cwd, dir);
}

std::uint16_t choosePort(const char* value) {
    if (value == nullptr || *value == '\0') return defaultPort;
    auto n = parseInt64(value);
    if (!n || *n < 1025 || *n > 65535) return defaultPort;
    return static_cast<std::uint16_t>(*n);
}

Expected<std::string> appDirOfStart(std::string_view startPath) {
    std::string cwd;
    if (!startPath.starts_with('/')) {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) == nullptr)
            return std::unexpected(Error::fromErrno("getwd", errno));
        cwd = buf;
    }
    return appDirFrom(startPath, cwd);
}

}  // namespace tui

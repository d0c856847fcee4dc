#include "http/url.h"

#include <vector>

namespace tui::http {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
    // Absolute form: keep only the path and query.
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && target.front() != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    auto q = target.find('?');
    auto path = percentDecode(target.substr(0, q), false);
    if (!path) return std::nullopt;
    Target t{std::move(*path), {}};
    if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
    return t;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::string_view elem = path.substr(start, i - start);
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    for (auto p : parts) {
        out.push_back('/');
        out.append(p);
    }
    if (out.empty()) return "/";
    // A trailing slash is part of the path ("/a/b/" is not "/a/b").
    if (path.back() == '/') out.push_back('/');
    return out;
}

}  // namespace tui::http

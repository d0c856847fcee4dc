#include "http/request_target.h"

#include "base/paths.h"
#include "base/strings.h"

namespace tui::http {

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
    std::string p(path);
    if (!p.starts_with('/')) p.insert(0, 1, '/');
    std::string out = cleanFilePath(p);
    // A trailing slash is part of the path ("/a/b/" is not "/a/b").
    if (p.back() == '/' && out != "/") out.push_back('/');
    return out;
}

std::string escapePath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                         std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hexDigit(c >> 4, true));
            out.push_back(hexDigit(c, true));
        }
    }
    return out;
}

}  // namespace tui::http

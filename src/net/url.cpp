/*
 * Splits absolute http(s) addresses into their parts, puts them back together and resolves
 * redirect locations against a base. `parseUrl` cuts the text from the outside in: fragment,
 * scheme, authority, then target. `resolveReference` sends locations that name a host back through
 * `parseUrl` and otherwise changes only the target of a copy of the base. Both end with
 * `validTarget`, so a target from outside is checked before it is handed out.
 */
#include "net/url.h"

#include "base/strings.h"

namespace tui::net {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes a request target may carry as written: printable ASCII but for a
// few delimiters, and well-formed percent escapes.
bool validTarget(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}')
            return false;
        // An escape needs two bytes after the percent sign: "%41" passes, while "%4" at the end
        // has i + 2 equal to the size and is refused before t[i + 2] is read.
        if (c == '%' && (i + 2 >= t.size() || !isHex(t[i + 1]) || !isHex(t[i + 2]))) return false;
    }
    return true;
}

bool validHost(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Drops a fragment: it is never sent.
std::string_view withoutFragment(std::string_view s) {
    // This cut is what keeps '#' out of a target, as `validTarget` lets that byte pass. Without a
    // '#', find gives npos and the whole text stays.
    return s.substr(0, s.find('#'));
}

// Removes "." and ".." segments, as a browser does for a relative reference.
std::string removeDotSegments(std::string_view path) {
    // Each segment is taken with its leading slash, so `path` must start with one. "/a/b/../c"
    // grows to "/a/b", falls back to "/a" at the "..", and ends as "/a/c".
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i + 1);
        std::string_view seg =
            path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        if (seg == "/.") {
            // A dot segment at the end still names a directory, so the slash stays: "/a/." gives
            // "/a/".
            if (next == std::string_view::npos) out += '/';
        } else if (seg == "/..") {
            auto cut = out.rfind('/');
            // A ".." at the root has nothing left to remove, so "/../x" becomes "/x".
            out.resize(cut == std::string::npos ? 0 : cut);
            if (next == std::string_view::npos) out += '/';
        } else {
            out += seg;
        }
        if (next == std::string_view::npos) break;
        i = next;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::authority() const {
    std::string h;
    // A colon can only come from an IPv6 address here, which needs its brackets back to keep it
    // apart from the port.
    if (host.find(':') != std::string::npos) {
        h += '[';
        h += host;
        h += ']';
    } else {
        h = host;
    }
    if (explicitPort) {
        h += ':';
        h += std::to_string(port);
    }
    return h;
}

std::string Url::text() const {
    return scheme + "://" + authority() + target;
}

Expected<Url> parseUrl(std::string_view text) {
    text = withoutFragment(text);
    auto colon = text.find("://");
    if (colon == std::string_view::npos) return fail("unsupported address");
    Url u;
    u.scheme = lower(text.substr(0, colon));
    if (u.scheme != "http" && u.scheme != "https")
        return fail("unsupported protocol scheme \"" + u.scheme + "\"");
    std::string_view rest = text.substr(colon + 3);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return fail("address with user info");

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid address host");
        // For "[::1]:8080" the bracket closes at index 4, so the host is the three bytes "::1" and
        // the port "8080".
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid address host");
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        // A second colon means an IPv6 address without brackets, where host and port cannot be
        // told apart.
        if (host.find(':') != std::string_view::npos) return fail("invalid address host");
    }
    if (!validHost(host)) return fail("invalid address host");
    u.host = std::string(host);
    u.port = u.scheme == "https" ? 443 : 80;
    // "host:" with nothing after the colon counts as no port: the scheme's default holds and
    // `authority` leaves the colon out.
    if (!port.empty()) {
        auto n = parseInt64(port);
        // Signs are refused here whatever the number parser accepts. The range test makes the cast
        // below lossless.
        if (!n || *n < 1 || *n > 65535 || port.front() == '+' || port.front() == '-')
            return fail("invalid address port");
        u.port = static_cast<std::uint16_t>(*n);
        u.explicitPort = true;
    }
    if (target.empty() || target.front() == '?') u.target.push_back('/');
    u.target += target;
    if (!validTarget(u.target)) return fail("invalid address path");
    return u;
}

Expected<Url> resolveReference(const Url& base, std::string_view location) {
    location = withoutFragment(location);
    if (location.find("://") != std::string_view::npos &&
        location.find("://") < location.find_first_of("/?"))
        return parseUrl(location);
    if (location.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(location));
    Url u = base;
    // A location that was only a fragment ends up here too and means the base itself.
    if (location.empty()) return u;
    if (location.front() == '?') {
        u.target = base.target.substr(0, base.target.find('?')) + std::string(location);
    } else {
        // Not empty: an empty location and one starting with '?' were dealt with above, so
        // `path.front()` is valid. The query is split off so that dots and slashes in it are left
        // alone.
        std::string_view path = location.substr(0, location.find('?'));
        std::string_view query =
            location.find('?') == std::string_view::npos ? "" : location.substr(location.find('?'));
        std::string merged;
        if (path.front() == '/') {
            merged = std::string(path);
        } else {
            // The base's query goes first, or a slash in it would be taken for the last one of the
            // path: "c" against "/a/b?x=/y" gives "/a/c".
            std::string_view basePath =
                std::string_view(base.target).substr(0, base.target.find('?'));
            merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(path);
        }
        u.target = removeDotSegments(merged) + std::string(query);
    }
    if (!validTarget(u.target)) return fail("invalid address path");
    return u;
}

}  // namespace tui::net

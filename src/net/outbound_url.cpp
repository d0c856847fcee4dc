#include "net/outbound_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace tui::net {

namespace urls = boost::urls;

namespace {

// Boost's own string_view, built from ours by pointer and size.
urls::string_view bv(std::string_view s) {
    return urls::string_view(s.data(), s.size());
}

bool validHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool validPort(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Removes "." and ".." segments (RFC 3986 5.2.4). Boost.URL 1.81 keeps a
// ".." that climbs above the root ("/../d" stays as it is), so the path it
// gives is finished here.
std::string removeDotSegments(std::string_view path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i + 1);
        std::string_view seg =
            path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        if (seg == "/.") {
            if (next == std::string_view::npos) out += '/';
        } else if (seg == "/..") {
            auto cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
            if (next == std::string_view::npos) out += '/';
        } else {
            out += seg;
        }
        if (next == std::string_view::npos) break;
        i = next;
    }
    if (out.empty()) out.push_back('/');
    return out;
}

// Whether every byte may stand in a URI (RFC 3986: printable ASCII but for
// blanks and a few delimiters). Checked before Boost.URL 1.81 sees the text:
// it asserts on some such bytes (a control byte after "scheme:").
bool uriBytes(std::string_view t) {
    for (char ch : t) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}')
            return false;
    }
    return true;
}

// Drops a fragment: it is never sent.
std::string_view withoutFragment(std::string_view s) {
    return s.substr(0, s.find('#'));
}

// Whether `text` starts with a scheme (a colon before any of "/?#").
bool hasScheme(std::string_view text) {
    const auto colon = text.find(':');
    const auto delim = text.find_first_of("/?#");
    return colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim);
}

// Whether `text` is "scheme://...": the only form we ask. Boost.URL 1.81
// miscounts the segments of an empty path after "scheme:" (its own debug
// check fails), so no other form reaches it.
bool hasSchemeAndAuthority(std::string_view text) {
    return hasScheme(text) && text.substr(text.find(':') + 1).starts_with("//");
}

// Why `text` is not an address we can ask, for a text that RFC 3986 refuses:
// the part that breaks the grammar, in our own words.
Error whyUnparsable(std::string_view text) {
    if (!hasScheme(text)) return Error("unsupported address");
    const auto colon = text.find(':');
    const std::string scheme = lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return Error("unsupported protocol scheme \"" + scheme + "\"");
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return Error("unsupported address");
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return Error("address with user info");
    if (!uriBytes(authority) || !urls::parse_authority(bv(authority)))
        return Error("invalid address host");
    return Error("invalid address path");
}

// The request parts of a parsed absolute address, normalised (RFC 3986
// 6.2.2: scheme and host in lower case, dot segments removed). Escapes stay
// as written: Boost.URL 1.81's normalize() decodes "%2F" too, which would
// change the path. A fragment is dropped: it is never sent.
Expected<Url> fromView(urls::url_view n) {
    Url u;
    u.scheme = lower(n.scheme());
    if (u.scheme != "http" && u.scheme != "https")
        return fail("unsupported protocol scheme \"" + u.scheme + "\"");
    if (!n.has_authority()) return fail("unsupported address");
    if (n.has_userinfo()) return fail("address with user info");
    switch (n.host_type()) {
        case urls::host_type::ipv4:
        case urls::host_type::name:
            u.host = lower(n.encoded_host());
            if (!validHostName(u.host)) return fail("invalid address host");
            break;
        case urls::host_type::ipv6:
            u.host = n.host_ipv6_address().to_string();
            break;
        default:
            return fail("invalid address host");
    }
    const std::string_view path = n.encoded_path();
    // Boost.URL 1.81 reads "h:+1/" as an empty port and the path "+1/".
    if (!path.empty() && path.front() != '/')
        return fail(n.has_port() ? "invalid address port" : "invalid address path");
    u.port = u.scheme == "https" ? 443 : 80;
    // An empty port ("h:") means the scheme's own, as in Go.
    if (n.has_port() && !n.port().empty()) {
        const std::string_view port = n.port();
        auto number = validPort(port) ? parseInt64(port) : std::nullopt;
        if (!number || *number < 1 || *number > 65535) return fail("invalid address port");
        u.port = static_cast<std::uint16_t>(*number);
        u.explicitPort = true;
    }
    u.target = removeDotSegments(path);
    if (n.has_query()) {
        u.target += '?';
        u.target += n.encoded_query();
    }
    return u;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on `"[" + host + "]"`.
std::string bracketed(std::string_view host) {
    std::string h;
    if (host.find(':') != std::string_view::npos) {
        h += '[';
        h += host;
        h += ']';
    } else {
        h = host;
    }
    return h;
}

}  // namespace

std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string h = bracketed(host);
    h += ':';
    h += std::to_string(port);
    return h;
}

std::string Url::authority() const {
    return explicitPort ? joinHostPort(host, port) : bracketed(host);
}

std::string Url::text() const {
    return scheme + "://" + authority() + target;
}

Expected<Url> parseUrl(std::string_view text) {
    text = withoutFragment(text);
    if (!uriBytes(text) || !hasSchemeAndAuthority(text))
        return std::unexpected(whyUnparsable(text));
    auto v = urls::parse_uri(bv(text));
    if (!v) return std::unexpected(whyUnparsable(text));
    return fromView(*v);
}

Expected<Url> resolveReference(const Url& base, std::string_view location) {
    location = withoutFragment(location);
    if (!uriBytes(location))
        return std::unexpected(hasScheme(location) ? whyUnparsable(location)
                                                   : Error("invalid address path"));
    if (hasScheme(location)) return parseUrl(location);
    // An empty path keeps the base's (RFC 3986 5.2.2). Boost.URL 1.81
    // miscounts an empty path's segments and its parse_query reads past the
    // end, so such a reference is joined here and parsed whole.
    if (location.empty()) return base;
    if (location.front() == '?') {
        Url u = base;
        u.target.resize(u.target.find('?') == std::string::npos ? u.target.size()
                                                                : u.target.find('?'));
        return parseUrl(u.text() + std::string(location));
    }
    auto ref = urls::parse_uri_reference(bv(location));
    if (!ref) return fail("invalid address path");
    const std::string baseText = base.text();
    auto baseView = urls::parse_uri(bv(baseText));
    if (!baseView) return fail("invalid address path");
    urls::url resolved;
    if (!urls::resolve(*baseView, *ref, resolved)) return fail("invalid address path");
    return fromView(resolved);
}

}  // namespace tui::net

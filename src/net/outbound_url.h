// Absolute http(s) addresses for the outbound client: parsing, and resolving
// a redirect's Location against the address it came from, both by Boost.URL
// (RFC 3986) and normalised (scheme and host in lower case, escapes of
// unreserved bytes decoded, dot segments removed), so the address a policy
// checks is the one asked. Only what a request needs is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::net {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // lower case, without brackets or port
    std::uint16_t port = 0;
    bool explicitPort = false;
    std::string target;  // path and query, starting with "/"; never a fragment

    std::string text() const;
    // The Host header's value.
    std::string authority() const;
};

// "host:port", an IPv6 address in brackets ("[2001:db8::1]:443"), as a
// dial error, a CONNECT target and a Host header name a peer.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// "scheme://host[:port][/path][?query][#fragment]". Refuses user info, what
// RFC 3986 refuses (blanks, control bytes, malformed percent escapes), and
// host names of more than letters, digits, "-", "." and "_".
Expected<Url> parseUrl(std::string_view text);
// A Location header: absolute, scheme-relative, absolute-path or relative.
Expected<Url> resolveReference(const Url& base, std::string_view location);

}  // namespace tui::net

// Absolute http(s) addresses for the outbound client: parsing, and resolving
// a redirect's Location against the address it came from. Only what a
// request needs is kept; the target is sent as written (already escaped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::net {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written, without brackets or port
    std::uint16_t port = 0;
    bool explicitPort = false;
    std::string target;  // path and query, starting with "/"; never a fragment

    std::string text() const;
    // The Host header's value.
    std::string authority() const;
};

// "scheme://host[:port][/path][?query][#fragment]". Refuses user info,
// control bytes and blanks, and malformed percent escapes.
Expected<Url> parseUrl(std::string_view text);
// A Location header: absolute, scheme-relative, absolute-path or relative.
Expected<Url> resolveReference(const Url& base, std::string_view location);

}  // namespace tui::net

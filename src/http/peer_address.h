// The address a request came from, and whether it came through the tunnel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tui::http {

// An address as a bucket: IPv4 whole, IPv6 by its /64 (one host holds a
// whole /64 and picks addresses in it at will).
struct PeerAddress {
    bool ok = false;
    bool loopback = false;
    std::string key;
    std::string text;  // the whole address, as inet_ntop writes it
};

// An IPv4 or IPv6 address (brackets and a zone allowed; IPv4-mapped IPv6 as
// IPv4); `ok` false for anything else.
PeerAddress parsePeerAddress(std::string_view text);

// The address of "ip:port" (the remote address as the server writes it;
// IPv6 without brackets).
std::string_view hostOf(std::string_view remote);

// The visitor a request carries from the tunnel: the Cf-Connecting-IP
// header (trimmed) of a request whose peer is on a loopback address, where
// the connector runs; nothing for any other request.
std::optional<std::string_view> tunnelVisitor(const Request& r);

}  // namespace tui::http

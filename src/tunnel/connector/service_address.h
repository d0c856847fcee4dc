// Where a rule's service lives, read the way the connector reads it: a unix
// socket by path ("unix:/run/app.sock", "unix+tls:..."), or a host and port
// from "scheme://host[:port]" (http and ws 80, https and wss 443, ssh 22,
// rdp 3389, smb 445, tcp 7864, the connector's own defaults; IPv6 literals in
// brackets) or from a bare "host:port" (how older connectors print TCP
// services). Services the connector answers itself (http_status:*,
// hello_world, bastion, socks-proxy) and anything unreadable have no address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tui::tunnel {

struct ServiceAddress {
    enum class Kind { tcp, unixSocket };
    Kind kind = Kind::tcp;
    std::string host;  // tcp: a name or an IP literal, without brackets
    std::uint16_t port = 0;
    std::string path;  // unixSocket

    bool operator==(const ServiceAddress&) const = default;
};

std::optional<ServiceAddress> serviceAddress(std::string_view service);

}  // namespace tui::tunnel

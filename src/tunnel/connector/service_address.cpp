/*
 * Parses a service text into a socket path or a host and port, refusing whatever does not fit.
 * Unix prefixes and http_status: are settled first, since the general path would misread them. The
 * rest is split into scheme, host and port, the host is checked by its form, and the port is the
 * written one or the scheme's default. No name is looked up and no connection made.
 */
#include "tunnel/connector/service_address.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace tui::tunnel {

namespace {

// The ports the connector adds when a service names none.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 8> defaultPorts{{
    {"http", 80},
    {"ws", 80},
    {"https", 443},
    {"wss", 443},
    {"ssh", 22},
    {"rdp", 3389},
    {"smb", 445},
    {"tcp", 7864},
}};

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A name or an IPv4 literal: what a lookup or a connect can take.
bool isHostName(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

// An IPv6 address, with a zone after "%" (fe80::1%eth0) if any.
bool isIpv6Literal(std::string_view h) {
    const auto zone = h.find('%');
    if (zone != std::string_view::npos && !isHostName(h.substr(zone + 1))) return false;
    h = h.substr(0, zone);
    if (h.find(':') == std::string_view::npos) return false;
    for (char c : h)
        if (!(hexValue(c) >= 0 || c == ':' || c == '.')) return false;
    return true;
}

std::optional<std::uint16_t> parsePort(std::string_view s) {
    // At most five digits keep the value within 99999, so the sum cannot overflow; the range check
    // then refuses 65536 and 0.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
    for (const auto& [name, port] : defaultPorts)
        if (name == scheme) return port;
    return std::nullopt;
}

}  // namespace

std::optional<ServiceAddress> serviceAddress(std::string_view service) {
    // The connector takes everything after the prefix as the path.
    for (std::string_view prefix : {"unix:", "unix+tls:"}) {
        if (!service.starts_with(prefix)) continue;
        if (service.size() == prefix.size()) return std::nullopt;
        ServiceAddress a;
        a.kind = ServiceAddress::Kind::unixSocket;
        a.path = std::string(service.substr(prefix.size()));
        return a;
    }
    // Without this, "http_status:404" would pass as host "http_status" with port 404, since a host
    // may contain an underscore and a bare "host:port" is accepted.
    if (service.starts_with("http_status:")) return std::nullopt;

    std::string scheme;
    std::string_view rest = service;
    if (auto sep = service.find("://"); sep != std::string_view::npos) {
        if (sep == 0) return std::nullopt;
        for (char c : service.substr(0, sep)) {
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (!isSchemeChar(lower)) return std::nullopt;
            scheme += lower;
        }
        rest = service.substr(sep + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    } else if (service.find_first_of("/?#@") != std::string_view::npos) {
        // Without a scheme only a plain "host:port" is read, so a path, query or user part makes
        // the text unreadable.
        return std::nullopt;
    }

    std::string_view host = rest, portText;
    bool hasPort = false;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
        if (!isIpv6Literal(host)) return std::nullopt;
    } else {
        // An IPv6 address without brackets fails below: "::1" splits into host ":" and port "1",
        // and a colon is no host character.
        if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
        if (!isHostName(host)) return std::nullopt;
    }

    ServiceAddress a;
    a.host = std::string(host);
    // "host:" names no port, as in a URL.
    if (hasPort && !portText.empty()) {
        // A port that is written but invalid makes the whole service unreadable; it does not fall
        // back to the scheme's default.
        auto port = parsePort(portText);
        if (!port) return std::nullopt;
        a.port = *port;
    } else if (auto port = defaultPort(scheme)) {
        a.port = *port;
    } else {
        // A bare word (hello_world, bastion) or an unknown scheme without a port.
        return std::nullopt;
    }
    return a;
}

}  // namespace tui::tunnel

// The proxy an outbound https request goes through, chosen as Go's default
// transport chooses it: HTTPS_PROXY (or https_proxy) names an HTTP proxy
// that is asked for a CONNECT tunnel; NO_PROXY (or no_proxy) lists the hosts
// reached directly. Plain http requests (the connector's local metrics) and
// the loopback are never proxied. Pure: the caller passes the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/outbound_url.h"

namespace tui::net {

struct ProxySettings {
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy

    // Read from the environment at the time of the call.
    static ProxySettings fromEnvironment();
};

struct Proxy {
    std::string host;  // without brackets
    std::uint16_t port = 80;
    // "Basic <base64>" when the proxy's address carries user info, else "".
    std::string authorization;
};

// The proxy for a request to `u`, or none. The only error is a proxy address
// that cannot be used (not http, no host, a bad port); its text never
// repeats the address, which may hold a password.
Expected<std::optional<Proxy>> proxyFor(const Url& u, const ProxySettings& settings);

}  // namespace tui::net

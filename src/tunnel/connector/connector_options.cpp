#include "tunnel/connector/connector_options.h"

namespace tui::tunnel {

bool validProtocol(std::string_view protocol) {
    return protocol == "auto" || protocol == "http2" || protocol == "quic";
}

bool validEdgeIpVersion(std::string_view version) {
    return version.empty() || version == "auto" || version == "4" || version == "6";
}

bool validRegion(std::string_view region) {
    // The connector passes any name on to the edge; "us" is the one region
    // Cloudflare offers.
    return region.empty() || region == "us";
}

bool valid(const ConnectorOptions& o) {
    return validProtocol(o.protocol) && validEdgeIpVersion(o.edgeIpVersion) &&
           validRegion(o.region);
}

std::vector<std::string> tunnelFlags(const ConnectorOptions& o) {
    std::vector<std::string> flags;
    auto add = [&](const char* flag, const std::string& value) {
        flags.emplace_back(flag);
        flags.push_back(value);
    };
    if (o.protocol != "auto") add("--protocol", o.protocol);
    if (!o.edgeIpVersion.empty()) add("--edge-ip-version", o.edgeIpVersion);
    if (!o.region.empty()) add("--region", o.region);
    if (o.postQuantum) flags.emplace_back("--post-quantum");
    return flags;
}

}  // namespace tui::tunnel

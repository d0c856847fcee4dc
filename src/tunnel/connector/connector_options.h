// The owner's choices for how the connector reaches Cloudflare's edge, and
// the tunnel-level arguments they become (before "run", where the connector
// takes them). Pure values: no I/O, no lock.
//
// Every default adds nothing, so a connector left at its defaults gets the
// nine arguments of a plain run and keeps its own defaults (among them
// --edge-ip-version: "4" up to 2026.3.0, "auto" from 2026.5.0).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tui::tunnel {

struct ConnectorOptions {
    std::string protocol = "auto";  // "auto", "http2" or "quic"
    std::string edgeIpVersion;      // "", "auto", "4" or "6"
    std::string region;             // "" (global) or "us"
    bool postQuantum = false;

    bool operator==(const ConnectorOptions&) const = default;
};

bool validProtocol(std::string_view protocol);
bool validEdgeIpVersion(std::string_view version);
bool validRegion(std::string_view region);
bool valid(const ConnectorOptions& o);

// "--protocol <p>" unless "auto", "--edge-ip-version <v>" unless empty,
// "--region <r>" unless empty, "--post-quantum" when set: in this order.
std::vector<std::string> tunnelFlags(const ConnectorOptions& o);

}  // namespace tui::tunnel

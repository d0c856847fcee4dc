// The connector's connections to Cloudflare's edge, as its log lines announce
// them: "Registered tunnel connection" with connIndex, connection, ip,
// location and protocol adds (or replaces) one; "Connection terminated" or
// "Unregistered tunnel connection" with connIndex removes it. A line without a well-formed
// connIndex changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tui::tunnel {

struct EdgeConnection {
    std::int64_t Index = 0;
    std::string ID;
    std::string IP;
    std::string Location;
    std::string Protocol;

    bool operator==(const EdgeConnection&) const = default;
};

// Kept sorted by index, which is the order the status reply lists them in.
using EdgeMap = std::map<std::int64_t, EdgeConnection>;

// Applies one cleaned output line to `edges`.
void applyEdgeLine(EdgeMap& edges, std::string_view line);

}  // namespace tui::tunnel

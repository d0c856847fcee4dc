#include "tunnel/connector/edges.h"

#include "base/strings.h"
#include "tunnel/connector/text.h"

namespace tui::tunnel {

void applyEdgeLine(EdgeMap& edges, std::string_view line) {
    auto fields = logFields(line);
    auto idx = fields.find("connIndex");
    if (idx == fields.end()) return;
    auto index = parseInt64(idx->second);
    if (!index) return;
    auto field = [&](const char* key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : std::move(it->second);
    };
    if (line.find("Registered tunnel connection") != std::string_view::npos) {
        edges.insert_or_assign(*index, EdgeConnection{*index, field("connection"), field("ip"),
                                                      field("location"), field("protocol")});
    } else if (line.find("Connection terminated") != std::string_view::npos ||
               line.find("Unregistered tunnel connection") != std::string_view::npos) {
        edges.erase(*index);
    }
}

}  // namespace tui::tunnel

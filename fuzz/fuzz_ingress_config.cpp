// What the connector says it publishes: a /config reply, a configuration
// line of its output, and the service texts of its rules. Whatever the bytes,
// decoding ends in a list or an error; a quoted text reads back as the bytes
// that were quoted; an address found is one that a connect can take.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/connector/ingress_config.h"
#include "tunnel/connector/service_address.h"

using namespace tui::tunnel;

namespace {

// As the connector's console writer quotes a field (Go's strconv.Quote, with
// every byte outside printable ASCII escaped).
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void checkAddress(std::string_view service) {
    auto a = serviceAddress(service);
    if (!a) return;
    if (a->kind == ServiceAddress::Kind::unixSocket) {
        FUZZ_CHECK(!a->path.empty() && service.ends_with(a->path));
        return;
    }
    FUZZ_CHECK(a->port != 0 && !a->host.empty());
    FUZZ_CHECK(service.find(a->host) != std::string_view::npos);
    FUZZ_CHECK(a->host.find_first_of("/?#@ ") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto config = decodeConfig(text))
        for (const auto& rule : config->rules) checkAddress(rule.service);

    if (auto line = findConfigLine(text)) {
        FUZZ_CHECK(text.find(line->quoted) != std::string_view::npos);
        if (auto config = decodeConfigLine(*line))
            for (const auto& rule : config->rules) checkAddress(rule.service);
    }

    const std::string quoted = quote(text);
    auto back = unquoteGo(quoted);
    FUZZ_CHECK(back && *back == text);
    // A quoted text cut anywhere inside is never read as whole.
    FUZZ_CHECK(!unquoteGo(quoted.substr(0, 1 + size % (quoted.size() - 1))));

    checkAddress(text);
    return 0;
}

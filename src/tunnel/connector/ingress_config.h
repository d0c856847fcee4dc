// The connector's ingress rules (which public names it serves, and the local
// service behind each), read from the two places it states them: the reply of
// its metrics listener's /config, and the line it logs when a new
// configuration arrives.
//
// Both are outside input. A body is decoded only up to 1 MiB and a nesting
// depth of 32; anything truncated, deeper, larger or not JSON of the expected
// shape is an error, never a partial list. Rules keep their order; only the
// hostname, path and service of each are kept, of the first 256 rules; the
// others are only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tui::tunnel {

constexpr std::size_t maxConfigBody = 1024 * 1024;
constexpr std::size_t maxRules = 256;

struct IngressRule {
    std::string hostname;  // empty for the catch-all
    std::string path;      // empty when the rule has none
    std::string service;

    bool operator==(const IngressRule&) const = default;
};

struct IngressConfig {
    std::optional<std::int64_t> version;
    std::vector<IngressRule> rules;
    std::size_t truncated = 0;  // rules past maxRules, not kept
};

// A /config reply, {"version":n,"config":{"ingress":[...],...}}, or the bare
// {"ingress":[...],...} the edge sends (and the log line quotes).
Expected<IngressConfig> decodeConfig(std::string_view json);

// What a configuration line holds: its config="..." value as written (Go
// quoting, quotes included, or cut short with the line) and its version.
struct ConfigLine {
    std::string quoted;
    std::optional<std::int64_t> version;
};

// The parts of a connector output line that announces a new configuration
// ("Updated to new configuration config=\"...\" version=n", as the line's
// message, after its time and level); nothing for any other line.
std::optional<ConfigLine> findConfigLine(std::string_view line);

// The configuration the line quotes; its version=n counts when the JSON
// carries none.
Expected<IngressConfig> decodeConfigLine(const ConfigLine& line);

// A Go-quoted string ("..." with \n, \", \\, \xNN, \NNN, \uNNNN and
// \UNNNNNNNN escapes) as its bytes. `text` starts at the opening quote and
// ends at the closing one; an unterminated text is an error.
Expected<std::string> unquoteGo(std::string_view text);

}  // namespace tui::tunnel

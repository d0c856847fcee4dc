#include "tunnel/connector/ingress_config.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/strings.h"
#include "tunnel/connector/text.h"

namespace tui::tunnel {

namespace json = boost::json;

namespace {

constexpr std::string_view configMarker = "Updated to new configuration";
constexpr std::string_view configField = " config=\"";

// A member that must be a text when present; null counts as absent.
Expected<std::string> textMember(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return fail(std::string(name) + " is not a text");
    return std::string(v->get_string());
}

Expected<IngressRule> readRule(const json::value& v) {
    if (!v.is_object()) return fail("not an object");
    const auto& o = v.get_object();
    IngressRule rule;
    for (auto [name, field] : {std::pair{"hostname", &rule.hostname}, std::pair{"path", &rule.path},
                               std::pair{"service", &rule.service}}) {
        auto text = textMember(o, name);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    return rule;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `digits` digits of the given base at text[i]; nothing when one is missing.
std::optional<std::uint32_t> digitsAt(std::string_view text, std::size_t i, int digits, int base) {
    if (text.size() - i < static_cast<std::size_t>(digits)) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
        const int d = hexValue(text[i + static_cast<std::size_t>(k)]);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    return v;
}

// Where the message of a connector line starts: after its time (a field
// that starts with a digit, when there is one) and its level ("INF").
// A line of another shape gives its end.
std::size_t messageStart(std::string_view line) {
    std::size_t at = 0;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        at = line.find(' ');
        if (at == std::string_view::npos) return line.size();
        ++at;
    }
    for (std::string_view level : {"DBG ", "INF ", "WRN ", "ERR ", "FTL ", "PNC "})
        if (line.substr(at).starts_with(level)) return at + level.size();
    return line.size();
}

}  // namespace

Expected<IngressConfig> decodeConfig(std::string_view text) {
    if (text.size() > maxConfigBody) return fail("config: larger than 1 MiB");
    // One arena for the whole document, handed back at once: a large body
    // leaves no scattered heap behind on a small box.
    json::monotonic_resource arena;
    json::parse_options options;
    options.max_depth = 32;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    const json::value doc = json::parse(text, ec, &arena, options);
    if (ec) return fail("config: json: " + ec.message());
    if (!doc.is_object()) return fail("config: not an object");

    IngressConfig out;
    const json::object* config = &doc.get_object();
    if (const json::value* inner = config->if_contains("config")) {
        if (!inner->is_object()) return fail("config: config is not an object");
        if (const json::value* v = config->if_contains("version"); v && !v->is_null()) {
            if (!v->is_int64()) return fail("config: version is not an integer");
            out.version = v->get_int64();
        }
        config = &inner->get_object();
    }
    const json::value* ingress = config->if_contains("ingress");
    if (!ingress || ingress->is_null()) return out;
    if (!ingress->is_array()) return fail("config: ingress is not a list");
    const auto& list = ingress->get_array();
    const std::size_t kept = std::min(list.size(), maxRules);
    out.rules.reserve(kept);
    out.truncated = list.size() - kept;
    for (std::size_t i = 0; i < kept; ++i) {
        auto rule = readRule(list[i]);
        if (!rule)
            return fail("config: rule " + std::to_string(i + 1) + ": " + rule.error().text());
        out.rules.push_back(std::move(*rule));
    }
    return out;
}

std::optional<ConfigLine> findConfigLine(std::string_view line) {
    const auto marker = messageStart(line);
    if (!line.substr(marker).starts_with(configMarker)) return std::nullopt;
    const std::string_view rest = line.substr(marker + configMarker.size());
    ConfigLine out;
    const auto field = rest.find(configField);
    std::string_view after = rest;
    if (field != std::string_view::npos) {
        const std::size_t open = field + configField.size() - 1;
        std::size_t i = open + 1;
        while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
        const std::size_t end = std::min(i + 1, rest.size());
        out.quoted = std::string(rest.substr(open, end - open));
        after = rest.substr(end);
    }
    // The console writer sorts fields by name, so version follows config;
    // the words before config= count too, for a writer that does not.
    auto fields = logFields(after);
    if (!fields.contains("version") && field != std::string_view::npos)
        fields = logFields(rest.substr(0, field));
    if (auto v = fields.find("version"); v != fields.end()) out.version = parseInt64(v->second);
    return out;
}

Expected<IngressConfig> decodeConfigLine(const ConfigLine& line) {
    if (line.quoted.empty()) return fail("configuration line: no config");
    auto text = unquoteGo(line.quoted);
    if (!text) return std::unexpected(Error::wrap("configuration line", text.error()));
    auto config = decodeConfig(*text);
    if (!config) return std::unexpected(Error::wrap("configuration line", config.error()));
    if (!config->version) config->version = line.version;
    return config;
}

Expected<std::string> unquoteGo(std::string_view text) {
    if (text.size() < 2 || text.front() != '"') return fail("quoted text: no opening quote");
    std::string out;
    out.reserve(text.size());
    std::size_t i = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            if (i + 1 != text.size()) return fail("quoted text: text after the closing quote");
            return out;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'x': {
                auto v = digitsAt(text, i, 2, 16);
                if (!v) return fail("quoted text: bad \\x escape");
                out += static_cast<char>(*v);
                i += 2;
                break;
            }
            case 'u':
            case 'U': {
                const int n = e == 'u' ? 4 : 8;
                auto v = digitsAt(text, i, n, 16);
                if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
                    return fail("quoted text: bad \\" + std::string(1, e) + " escape");
                appendUtf8(out, static_cast<char32_t>(*v));
                i += static_cast<std::size_t>(n);
                break;
            }
            default: {
                // \NNN: three octal digits, at most 377.
                auto v = digitsAt(text, i - 1, 3, 8);
                if (!v || *v > 0377) return fail("quoted text: bad escape");
                out += static_cast<char>(*v);
                i += 2;
            }
        }
    }
    return fail("quoted text: cut short");
}

}  // namespace tui::tunnel

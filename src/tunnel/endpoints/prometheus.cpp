#include "tunnel/endpoints/prometheus.h"

#include <cmath>
#include <cstdio>

namespace tui::tunnel {

namespace {

// Backslash and line feed, and the double quote where `quote`.
std::string escaped(std::string_view v, bool quote) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers (counts) without a fraction; others as %.17g reads back.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The family a sample or comment line belongs to.
std::string_view familyOf(std::string_view line) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        line.remove_prefix(7);
        return line.substr(0, line.find(' '));
    }
    if (line.starts_with("#")) return {};
    return line.substr(0, line.find_first_of(" {"));
}

}  // namespace

std::string escapeLabelValue(std::string_view v) {
    return escaped(v, true);
}

void PrometheusText::family(std::string_view name, std::string_view help, std::string_view type) {
    text_ += "# HELP " + std::string(name) + " " + escaped(help, false) + "\n";
    text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
}

void PrometheusText::sample(std::string_view name, const Labels& labels, double value) {
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first;
            text_ += "=\"";
            text_ += escapeLabelValue(labels[i].second);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += number(value);
    text_ += '\n';
}

void PrometheusText::raw(std::string_view lines) {
    text_ += lines;
}

std::string familiesOf(std::string_view page, const std::vector<std::string_view>& names) {
    std::string out;
    while (!page.empty()) {
        const auto end = page.find('\n');
        std::string_view line = page.substr(0, end);
        page.remove_prefix(end == std::string_view::npos ? page.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto family = familyOf(line);
        for (auto name : names)
            if (family == name) {
                out += line;
                out += '\n';
                break;
            }
    }
    return out;
}

}  // namespace tui::tunnel

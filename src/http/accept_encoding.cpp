/*
 * Reads the Accept-Encoding headers in one pass without copying: each value is cut at commas into
 * elements, each element at semicolons into a coding and its parameters. Two optional answers, one
 * for gzip by name and one for the star, collect the outcome across all headers and are weighed
 * against each other only at the end.
 */
#include "http/accept_encoding.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace tui::http {

namespace {

// RFC 9110 qvalue: "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3("0") ]; true when
// above 0, nullopt when malformed.
std::optional<bool> positiveWeight(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    std::string_view frac;
    if (q.size() > 1) {
        if (q[1] != '.' || q.size() > 5) return std::nullopt;
        frac = q.substr(2);
    }
    // After a leading 1 only zeros may follow: "1.000" is valid, "1.001" is malformed, and "0.001"
    // is the smallest weight above 0.
    const char top = q[0] == '1' ? '0' : '9';
    if (!std::all_of(frac.begin(), frac.end(), [top](char c) { return c >= '0' && c <= top; }))
        return std::nullopt;
    return q[0] == '1' || frac.find_first_not_of('0') != std::string_view::npos;
}

// The weight of one list element "coding;q=0.5": true above 0 (no q is 1).
bool elementAllows(std::string_view params) {
    bool allows = true;
    while (!params.empty()) {
        const auto semi = params.find(';');
        const std::string_view param = trimSpace(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !equalsIgnoreCase(trimSpace(param.substr(0, eq)), "q"))
            continue;
        // With q given twice the last one counts; other parameters are skipped.
        allows = positiveWeight(trimSpace(param.substr(eq + 1))).value_or(false);
    }
    return allows;
}

}  // namespace

bool acceptsGzip(const Request& r) {
    // Unset differs from false: "gzip;q=0, *" sets named to false and star to true, and the named
    // refusal wins.
    std::optional<bool> named, star;
    for (const auto& [name, value] : r.headers) {
        if (!equalsIgnoreCase(name, "Accept-Encoding")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view element = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto semi = element.find(';');
            const std::string_view coding = trimSpace(element.substr(0, semi));
            const bool allows = elementAllows(
                semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
            // Named more than once: any element above 0 lets it through.
            std::optional<bool>* slot =
                coding == "*"                                                            ? &star
                : equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip") ? &named
                                                                                         : nullptr;
            // The first mention sets the slot even when it refuses, so that it counts as named.
            if (slot) *slot = slot->value_or(false) || allows;
        }
    }
    return named.value_or(star.value_or(false));
}

}  // namespace tui::http

/*
 * Prepares text for display and picks key=value pairs out of a log line.
 */
#include "tunnel/connector/text.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t maxMessage = 500;
constexpr std::string_view tokenStart = "eyJ";
constexpr std::string_view tokenMask = "[token skjult]";

}  // namespace

std::string sanitizeMessage(std::string_view text) {
    if (text.size() > maxMessage) text = text.substr(0, maxMessage);
    // Everything from the first match on is dropped, not just the token, so text after it is lost
    // too: "bad eyJabc now" gives "bad [token skjult]".
    auto p = text.find(tokenStart);
    if (p == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, p));
    out += tokenMask;
    return out;
}

std::map<std::string, std::string> logFields(std::string_view line) {
    std::map<std::string, std::string> fields;
    for (std::string_view word : splitFields(line)) {
        // Only the first "=" separates, so a=b=c gives "b=c" for a. A key that comes twice keeps
        // its last value.
        auto eq = word.find('=');
        if (eq == std::string_view::npos) continue;
        fields.insert_or_assign(std::string(word.substr(0, eq)),
                                std::string(trimChars(word.substr(eq + 1), "\"")));
    }
    return fields;
}

}  // namespace tui::tunnel

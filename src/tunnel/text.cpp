#include "tunnel/text.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t maxMessage = 500;
constexpr std::string_view tokenStart = "eyJ";
constexpr std::string_view tokenMask = "[token skjult]";

std::string_view trimQuotes(std::string_view s, char q) {
    while (!s.empty() && s.front() == q) s.remove_prefix(1);
    while (!s.empty() && s.back() == q) s.remove_suffix(1);
    return s;
}

// Length of the white-space character that ends at s[end - 1], or 0.
std::size_t unicodeSpaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (unicodeSpaceAt(s, end - n) == n) return n;
    return 0;
}

}  // namespace

std::size_t unicodeSpaceAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    unsigned char c = b(i);
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return 1;
        case 0xC2:  // U+0085, U+00A0
            return b(i + 1) == 0x85 || b(i + 1) == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return b(i + 1) == 0x9A && b(i + 2) == 0x80 ? 3 : 0;
        case 0xE2: {
            unsigned char c1 = b(i + 1), c2 = b(i + 2);
            if (c1 == 0x80 &&
                ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
                return 3;                            // U+2000..U+200A, U+2028, U+2029, U+202F
            if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
            return 0;
        }
        case 0xE3:  // U+3000
            return b(i + 1) == 0x80 && b(i + 2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool inWord = false;
    while (i < s.size()) {
        std::size_t n = unicodeSpaceAt(s, i);
        if (n > 0) {
            if (inWord) words.push_back(s.substr(start, i - start));
            inWord = false;
            i += n;
        } else {
            if (!inWord) start = i;
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(s.substr(start));
    return words;
}

std::string_view trimFields(std::string_view s) {
    while (std::size_t n = unicodeSpaceAt(s, 0)) s.remove_prefix(n);
    while (std::size_t n = unicodeSpaceBefore(s, s.size())) s.remove_suffix(n);
    return s;
}

std::string sanitizeMessage(std::string_view text) {
    if (text.size() > maxMessage) text = text.substr(0, maxMessage);
    auto p = text.find(tokenStart);
    if (p == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, p));
    out += tokenMask;
    return out;
}

std::map<std::string, std::string> logFields(std::string_view line) {
    std::map<std::string, std::string> fields;
    for (std::string_view word : splitFields(line)) {
        auto eq = word.find('=');
        if (eq == std::string_view::npos) continue;
        fields.insert_or_assign(std::string(word.substr(0, eq)),
                                std::string(trimQuotes(word.substr(eq + 1), '"')));
    }
    return fields;
}

}  // namespace tui::tunnel

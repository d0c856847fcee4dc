#include "base/strings.h"

#include <charconv>

namespace tui {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trimChars(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

std::size_t unicodeSpaceAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    unsigned char c = b(i);
    if (c < 0x80) return isSpace(static_cast<char>(c)) ? 1 : 0;
    switch (c) {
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

namespace {
// Length of the white-space character that ends at s[end - 1], or 0.
std::size_t unicodeSpaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (unicodeSpaceAt(s, end - n) == n) return n;
    return 0;
}
}  // namespace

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

std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that INT64_MIN fits.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    if (negative) {
        if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

char hexDigit(unsigned v, bool upper) {
    return "0123456789abcdef0123456789ABCDEF"[(v & 0xf) + (upper ? 16 : 0)];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string toHex(const unsigned char* data, std::size_t n) {
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = hexDigit(data[i] >> 4);
        out[2 * i + 1] = hexDigit(data[i]);
    }
    return out;
}

}  // namespace tui

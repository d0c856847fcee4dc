#include "net/mail_message.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/base64.h"
#include "base/strings.h"

namespace tui::net {

namespace {

constexpr std::size_t headLine = 78;
constexpr std::size_t qpLine = 76;
// Bytes of UTF-8 per encoded word: 52 base64 characters, so that
// "Subject: " and one word stay within 78.
constexpr std::size_t wordBytes = 39;

bool plainAscii(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// A display name as a phrase: bare when it is words of letters and digits,
// else quoted.
std::string phrase(std::string_view name) {
    bool bare = !name.empty();
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' '))
            bare = false;
    if (bare) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c < 0x20 || c > 0x7e) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// "To: a, b": folded before an address that would pass the line's end.
std::string addressHeader(std::string_view name, const std::vector<std::string>& addresses) {
    std::string out(name);
    out += ':';
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& a = addresses[i];
        const bool last = i + 1 == addresses.size();
        if (i > 0 && out.size() - lineStart + 1 + a.size() + (last ? 0 : 1) > headLine) {
            out += "\r\n";
            lineStart = out.size();
        }
        out += ' ';
        out += a;
        if (!last) out += ',';
    }
    return out + "\r\n";
}

}  // namespace

std::string crlfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') continue;
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
            continue;
        }
        out += c;
    }
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

bool bodyAs8bit(std::string_view text, bool eightBit) {
    if (!eightBit) return false;
    const std::string lines = crlfLines(text);
    std::size_t start = 0;
    for (auto end = lines.find("\r\n"); end != std::string::npos;
         start = end + 2, end = lines.find("\r\n", start))
        if (end - start > maxMailLine) return false;
    return true;
}

std::string quotedPrintable(std::string_view text) {
    const std::string lines = crlfLines(text);
    std::string out;
    out.reserve(lines.size() + lines.size() / 8);
    std::size_t start = 0;
    for (auto end = lines.find("\r\n"); end != std::string::npos;
         start = end + 2, end = lines.find("\r\n", start)) {
        std::size_t width = 0;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(lines[i]);
            // White space at the end of a line would be lost on the way.
            const bool literal =
                (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && i + 1 < end);
            const std::size_t n = literal ? 1 : 3;
            // A soft break leaves room for its "=".
            if (width + n > qpLine - 1) {
                out += "=\r\n";
                width = 0;
            }
            if (literal) {
                out += static_cast<char>(c);
            } else {
                out += '=';
                out += hexDigit(c >> 4, true);
                out += hexDigit(c & 0xf, true);
            }
            width += n;
        }
        out += "\r\n";
    }
    return out;
}

std::string mailDate(std::chrono::system_clock::time_point t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string subjectHeader(std::string_view subject) {
    std::string out = "Subject: ";
    if (plainAscii(subject) && out.size() + subject.size() <= headLine)
        return out + std::string(subject) + "\r\n";
    for (std::size_t at = 0; at < subject.size();) {
        std::size_t n = std::min(wordBytes, subject.size() - at);
        // Never a character split between two words.
        while (n > 1 && at + n < subject.size() && continuation(subject[at + n])) --n;
        if (at > 0) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(subject.substr(at, n)) + "?=";
        at += n;
    }
    return out + "\r\n";
}

std::string composeMail(const MailFields& m, bool eightBit) {
    const bool as8bit = bodyAs8bit(m.text, eightBit);
    std::string out = "Date: " + mailDate(m.date) + "\r\n";
    out += "From: ";
    out += m.fromName.empty() ? m.from : phrase(m.fromName) + " <" + m.from + ">";
    out += "\r\n";
    out += addressHeader("To", m.to);
    out += subjectHeader(m.subject);
    out += "Message-ID: <" + m.messageId + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: ";
    out += as8bit ? "8bit" : "quoted-printable";
    out += "\r\n\r\n";
    out += as8bit ? crlfLines(m.text) : quotedPrintable(m.text);
    return out;
}

std::string dotStuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out + ".\r\n";
}

}  // namespace tui::net

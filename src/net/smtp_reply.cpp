/*
 * Assembles an SMTP server's replies from single lines and reads what a server offers in its EHLO
 * reply. The reader gathers the lines of one reply in `pending_` and hands the whole over at its
 * last line, which empties it for the next reply. `offerOf` works on such a finished reply, and
 * `summary` turns one into short printable text.
 */
#include "net/smtp_reply.h"

#include "base/strings.h"

namespace tui::net {

namespace {

constexpr std::size_t maxSummary = 200;

bool digit(char c, char high) {
    return c >= '0' && c <= high;
}

}  // namespace

std::string SmtpReply::summary() const {
    std::string out = std::to_string(code);
    const std::string_view text = lines.empty() ? "" : trimSpace(lines.front());
    if (!text.empty()) out += ' ';
    for (char c : text) {
        // The code and the blank after it count towards the limit too.
        if (out.size() >= maxSummary) break;
        out += (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
    return out;
}

Expected<std::optional<SmtpReply>> SmtpReplyReader::line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > maxReplyLine) return fail("the server's reply line is too long");
    // Codes 200 to 559 pass with a second digit of at most 5: 250 and 559 do, 199 and 560 do not.
    // The size test comes first and keeps the indexing in range.
    if (text.size() < 3 || !digit(text[0], '5') || text[0] < '2' || !digit(text[1], '5') ||
        !digit(text[2], '9') || (text.size() > 3 && text[3] != ' ' && text[3] != '-'))
        return fail("the server's reply is not SMTP");
    const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    // A stored line, even an empty one, marks a reply in progress, so "250-" followed by "251 " is
    // refused.
    if (!pending_.lines.empty() && code != pending_.code)
        return fail("the server's reply is not SMTP");
    if (pending_.lines.size() >= maxReplyLines) return fail("the server's reply is too long");
    pending_.code = code;
    pending_.lines.emplace_back(text.size() > 4 ? text.substr(4) : std::string_view());
    if (text.size() > 3 && text[3] == '-') return std::optional<SmtpReply>();
    SmtpReply done = std::move(pending_);
    pending_ = {};
    return std::optional<SmtpReply>(std::move(done));
}

SmtpOffer offerOf(const SmtpReply& ehlo) {
    SmtpOffer offer;
    // The first line is the server's greeting, not a keyword.
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        const auto words = splitFields(ehlo.lines[i]);
        if (words.empty()) continue;
        const std::string_view keyword = words[0];
        if (equalsIgnoreCase(keyword, "STARTTLS")) offer.startTls = true;
        if (equalsIgnoreCase(keyword, "8BITMIME")) offer.eightBitMime = true;
        if (!equalsIgnoreCase(keyword, "AUTH")) continue;
        for (std::size_t w = 1; w < words.size(); ++w) {
            if (equalsIgnoreCase(words[w], "PLAIN")) offer.authPlain = true;
            if (equalsIgnoreCase(words[w], "LOGIN")) offer.authLogin = true;
        }
    }
    return offer;
}

}  // namespace tui::net

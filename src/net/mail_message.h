// A plain-text e-mail as mail servers and readers expect it (RFC 5322,
// RFC 2045-2047): Date, Message-ID, From, To, Subject (RFC 2047 UTF-8 words
// when it is not plain ASCII), MIME-Version 1.0, text/plain in UTF-8, sent
// as 8bit only when the server offers 8BITMIME and every line fits,
// quoted-printable otherwise. Every line ends in CRLF and holds at most 998
// bytes (78 in the head, folded). Pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tui::net {

inline constexpr std::size_t maxMailLine = 998;

struct MailFields {
    std::string fromName;  // a display name of printable ASCII, or empty
    std::string from;
    std::vector<std::string> to;
    std::string subject;  // UTF-8
    std::string text;     // UTF-8; any line ends
    std::chrono::system_clock::time_point date{};
    std::string messageId;  // without the angle brackets
};

// The message, head and body; `eightBit` when the server offered 8BITMIME.
// Not yet dot-stuffed (that belongs to DATA: `dotStuffed`).
std::string composeMail(const MailFields& m, bool eightBit);
// Whether composeMail sends the body as 8bit: offered, and every line fits.
bool bodyAs8bit(std::string_view text, bool eightBit);

// "Tue, 03 Jun 2025 10:00:00 +0000" (UTC).
std::string mailDate(std::chrono::system_clock::time_point t);
// "Subject: " and the value folded into lines of at most 78 bytes: as it is
// when printable ASCII, else as RFC 2047 "=?UTF-8?B?…?=" words split only
// between whole characters.
std::string subjectHeader(std::string_view subject);
// RFC 2045 quoted-printable, lines of at most 76 bytes, CRLF line ends.
std::string quotedPrintable(std::string_view text);
// The text's lines ending in CRLF, whatever they ended in; NUL and lone CRs
// left out.
std::string crlfLines(std::string_view text);
// DATA's content: a dot doubled at the start of every line, and the end
// marker ".\r\n" after it (`message` ends in CRLF).
std::string dotStuffed(std::string_view message);

}  // namespace tui::net

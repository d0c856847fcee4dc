// A mail server's replies (RFC 5321 4.2): a three-digit code, then either
// "-" and more lines of the same code or " " (or nothing) on the last line,
// and what its EHLO reply offers (RFC 3207 STARTTLS, RFC 4954 AUTH, RFC 6152
// 8BITMIME). Pure; bounded: a line is at most `maxReplyLine` bytes and a
// reply at most `maxReplyLines` lines, else it is malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tui::net {

inline constexpr std::size_t maxReplyLine = 2048;
inline constexpr std::size_t maxReplyLines = 128;

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // each line's text after the code

    bool positive() const { return code >= 200 && code < 400; }
    // "535 5.7.8 Authentication failed": the code and the first line's text,
    // printable ASCII only and cut at 200 bytes, for an error text.
    std::string summary() const;
};

// Lines in, replies out: `line` takes one line without its line end and
// gives the reply once its last line came, nothing while more are to come,
// or an error for a line that is not a reply line.
class SmtpReplyReader {
  public:
    Expected<std::optional<SmtpReply>> line(std::string_view text);

  private:
    SmtpReply pending_;
};

struct SmtpOffer {
    bool startTls = false;
    bool eightBitMime = false;
    bool authPlain = false;
    bool authLogin = false;
};

// What an EHLO reply offers: the keywords of the lines after the first,
// letter case aside.
SmtpOffer offerOf(const SmtpReply& ehlo);

}  // namespace tui::net

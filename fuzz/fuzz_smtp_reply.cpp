// A mail server's replies, one line per input line, through the reader the
// mail client uses, and what an EHLO reply offers. A reply has a code of
// the protocol's range, no more lines than the bound, and a summary fit for
// an error text (printable ASCII, bounded, starting with its code). The
// input as a message's text, composed both ways and dot-stuffed, keeps
// every line within 998 bytes, ends every line in CRLF, and holds the end
// marker only at its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/mail_message.h"
#include "net/smtp_reply.h"

using namespace tui::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    SmtpReplyReader reader;
    std::size_t start = 0;
    while (start < input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        auto r = reader.line(input.substr(start, end - start));
        start = end + 1;
        if (!r) {
            reader = SmtpReplyReader();
            continue;
        }
        if (!*r) continue;
        const SmtpReply& reply = **r;
        FUZZ_CHECK(reply.code >= 200 && reply.code <= 599);
        FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= maxReplyLines);
        const std::string s = reply.summary();
        FUZZ_CHECK(s.size() <= 200 && s.starts_with(std::to_string(reply.code)));
        for (char c : s) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        (void)offerOf(reply);
    }

    MailFields m;
    m.from = "a@example.com";
    m.to = {"b@example.com"};
    m.subject = std::string(input.substr(0, 200));
    m.text = std::string(input);
    m.messageId = "x@example.com";
    for (bool eightBit : {false, true}) {
        const std::string data = dotStuffed(composeMail(m, eightBit));
        FUZZ_CHECK(data.ends_with("\r\n.\r\n"));
        FUZZ_CHECK(data.find("\r\n.\r\n") == data.size() - 5);
        std::size_t at = 0;
        for (auto e = data.find("\r\n"); e != std::string::npos;
             at = e + 2, e = data.find("\r\n", at)) {
            FUZZ_CHECK(e - at <= maxMailLine + 1);  // a doubled dot may lead a full line
            const std::string_view line(data.data() + at, e - at);
            FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        }
        FUZZ_CHECK(at == data.size());
    }
    return 0;
}

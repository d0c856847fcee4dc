/*
 * Checks the text of outgoing mail and the reading of SMTP replies, with no connection involved.
 * The mail cases fill in fields through one shared helper, compose the message and compare exact
 * bytes, then run the result through a common check of line ends and lengths. The reply cases feed
 * lines one by one to a reader that is new for each row and look at the finished reply. What a
 * server offers is then drawn from such a reply, and that offer is what decides between the body
 * encodings tested above it.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/mail_message.h"
#include "net/smtp_client.h"
#include "net/smtp_reply.h"

namespace tui::net {
namespace {

using namespace std::chrono;

// Every line of `m` ends in CRLF and holds at most `limit` bytes.
void expectLines(const std::string& m, std::size_t limit) {
    std::size_t start = 0;
    while (start < m.size()) {
        const auto end = m.find("\r\n", start);
        // A fatal assertion leaves only this helper, and the calling test goes on. It also keeps
        // the loop finite: npos + 2 wraps to 1, so the scan would start over near the beginning.
        ASSERT_NE(end, std::string::npos) << "a line without CRLF at " << start;
        // The length leaves out the CRLF, so a limit of 78 allows 80 bytes on the wire.
        EXPECT_LE(end - start, limit) << m.substr(start, end - start);
        // The search above stops at the first full CRLF, so what this can still catch is a lone CR
        // or LF inside the line.
        EXPECT_EQ(m.substr(start, end - start).find_first_of("\r\n"), std::string::npos);
        start = end + 2;
    }
}

// Sender, recipients, date and id are fixed so that the composed head can be compared byte for
// byte; a test varies only subject and text.
MailFields fields(std::string subject, std::string text) {
    MailFields m;
    m.fromName = "Cloudflare Tunnel";
    m.from = "nas@example.com";
    m.to = {"owner@example.com", "second@example.org"};
    m.subject = std::move(subject);
    m.text = std::move(text);
    // A sys_time counts in UTC, hence the +0000 in the expected Date header; the weekday there is
    // derived from this date.
    m.date = sys_days{2027y / January / 3} + 9h + 30min + 5s;
    m.messageId = "0123abcd@example.com";
    return m;
}

TEST(MailMessage, HeadInOrder) {
    // The flag stands for a server that takes 8-bit text. The text already ends in a line feed,
    // which becomes one CRLF and is not doubled.
    EXPECT_EQ(composeMail(fields("Cloudflare Tunnel: Tunnel down", "Down.\n"), true),
              "Date: Sun, 03 Jan 2027 09:30:05 +0000\r\n"
              "From: Cloudflare Tunnel <nas@example.com>\r\n"
              "To: owner@example.com, second@example.org\r\n"
              "Subject: Cloudflare Tunnel: Tunnel down\r\n"
              "Message-ID: <0123abcd@example.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "Down.\r\n");
}

TEST(MailMessage, BodyEncodings) {
    // There is no line end in it, so 8bit would have to send all 1200 bytes as one line, while
    // quoted-printable can break it up.
    const std::string long8bit(1200, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool offered;
        const char* encoding;
        std::string body;
    } cases[] = {
        {"8bit when offered", "Tunnelen er nede på NAS-en.\nÅrsak: ukjent.", true, "8bit",
         "Tunnelen er nede på NAS-en.\r\nÅrsak: ukjent.\r\n"},
        {"quoted-printable when not", "Tunnelen er nede på NAS-en.\nÅrsak: ukjent.", false,
         "quoted-printable", "Tunnelen er nede p=C3=A5 NAS-en.\r\n=C3=85rsak: ukjent.\r\n"},
        {"line ends of every kind become CRLF", "a\r\nb\rc\nd", true, "8bit",
         "a\r\nb\r\nc\r\nd\r\n"},
        {"NUL left out", std::string("a\0b", 3), true, "8bit", "ab\r\n"},
        {"'=' and trailing white space encoded", "a=b \nc\t", false, "quoted-printable",
         "a=3Db=20\r\nc=09\r\n"},
        {"a line past 998 bytes is not sent as 8bit", long8bit, true, "quoted-printable", ""},
        {"dots are DATA's business, not the body's", ".\n..x", true, "8bit", ".\r\n..x\r\n"},
    };
    for (const auto& c : cases) {
        const std::string m = composeMail(fields("S", c.text), c.offered);
        // Matching the blank line right after the value also pins this header as the last one of
        // the head.
        EXPECT_NE(m.find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n\r\n"),
                  std::string::npos)
            << c.name << "\n"
            << m;
        const std::string body = m.substr(m.find("\r\n\r\n") + 4);
        // An empty expected body means that only the encoding and the line lengths are checked for
        // that row.
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body) << c.name;
        }
        // Only an 8bit body may use lines up to maxMailLine; the other rows must keep to 78. The
        // string_view makes this a comparison of text, not of two pointers.
        expectLines(m, c.offered && std::string_view(c.encoding) == "8bit" ? maxMailLine : 78);
    }
}

TEST(MailMessage, QuotedPrintableSoftBreaks) {
    std::string text;
    // Each round adds 5 bytes that encode to 11 characters (=C3=B8, =3D, x, space), so the result
    // is far longer than one line of 76.
    for (int i = 0; i < 40; ++i) text += "ø=x ";
    const std::string qp = quotedPrintable(text);
    expectLines(qp, 76);
    // Decoded, it is the text again.
    std::string decoded;
    for (std::size_t i = 0; i < qp.size(); ++i) {
        // The soft break has to be tested before the general escape: stoi finds no digits in CR LF
        // and would throw. Adding 2 here, with the loop's own step, skips the three characters.
        if (qp.compare(i, 3, "=\r\n") == 0) {
            i += 2;
        } else if (qp[i] == '=') {
            decoded += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += qp[i];
        }
    }
    // The text has no line end of its own, so the encoder's closing CRLF is the one difference
    // left after decoding.
    EXPECT_EQ(decoded, text + "\r\n");
}

// Plain ASCII that fits stays readable, the rest becomes base64 words. In the third row 38 letters
// give 52 base64 characters and a first line of 73, and the two bytes of "ø" move together to a
// folded second line.
TEST(MailMessage, Subjects) {
    struct Case {
        std::string subject;
        std::string header;
    } cases[] = {
        {"Cloudflare Tunnel: Test message", "Subject: Cloudflare Tunnel: Test message\r\n"},
        {"Tunnelen er nede på NAS-en",
         "Subject: =?UTF-8?B?VHVubmVsZW4gZXIgbmVkZSBww6UgTkFTLWVu?=\r\n"},
        // Each word holds whole characters: "ø" (2 bytes) is never split.
        {std::string(38, 'a') + "ø",
         "Subject: =?UTF-8?B?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=?=\r\n"
         " =?UTF-8?B?w7g=?=\r\n"},
        // Plain ASCII too long for one line is folded as encoded words as well.
        {std::string(80, 'b'), ""},
        {"line\r\nBcc: someone@example.com", ""},
    };
    for (const auto& c : cases) {
        const std::string h = subjectHeader(c.subject);
        if (!c.header.empty()) {
            EXPECT_EQ(h, c.header) << c.subject;
        }
        expectLines(h, 78);
        // The line check alone would accept an injected header, since it too ends in CRLF; a line
        // break in the subject must not start a new one.
        EXPECT_EQ(h.find("\r\nBcc"), std::string::npos) << h;
    }
}

TEST(MailMessage, ManyRecipientsFolded) {
    MailFields m = fields("S", "x");
    m.to.clear();
    // Ten addresses of 22 characters each cannot fit in one line of 78.
    for (int i = 0; i < 10; ++i) m.to.push_back("recipient" + std::to_string(i) + "@example.com");
    const std::string mail = composeMail(m, true);
    expectLines(mail, 78);
    // The last address is followed directly by the next header, with no comma left over; the check
    // below wants folds after a comma, with one space opening the next line.
    EXPECT_NE(mail.find("recipient9@example.com\r\nSubject"), std::string::npos) << mail;
    EXPECT_NE(mail.find(",\r\n recipient"), std::string::npos) << mail;
}

// A dot that opens a line is doubled, one inside a line is not. Text without a line end gets one
// first, as the closing dot must stand on a line of its own.
TEST(MailMessage, DotStuffing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\n", "a\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n.\r\n"},
        {"a.b\r\n", "a.b\r\n.\r\n"},
        {"no line end", "no line end\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dotStuffed(c.in), c.out) << c.in;
}

TEST(SmtpReplies, Lines) {
    struct Case {
        std::vector<std::string> lines;
        int code;  // 0: malformed
        std::size_t count;
        std::string summary;
    } cases[] = {
        {{"220 mail.example ESMTP ready"}, 220, 1, "220 mail.example ESMTP ready"},
        {{"250-mail.example", "250-STARTTLS", "250 8BITMIME"}, 250, 3, "250 mail.example"},
        {{"354"}, 354, 1, "354"},
        {{"535 5.7.8 Authentication \x01 failed\r"}, 535, 1, "535 5.7.8 Authentication ? failed"},
        {{"250-a", "251 b"}, 0, 0, ""},
        {{"2500 x"}, 0, 0, ""},
        {{"25"}, 0, 0, ""},
        {{"650 x"}, 0, 0, ""},
        {{"199 x"}, 0, 0, ""},
        {{"2a0 x"}, 0, 0, ""},
        {{std::string(maxReplyLine + 1, '2')}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SmtpReplyReader reader;
        std::optional<SmtpReply> got;
        bool bad = false;
        for (const auto& l : c.lines) {
            // The outer result tells whether the line was well formed; the inner one stays empty
            // until the reply is complete. "250-" announces more lines, "250 " ends the reply.
            auto r = reader.line(l);
            if (!r) {
                bad = true;
                break;
            }
            if (*r) got = **r;
        }
        if (c.code == 0) {
            EXPECT_TRUE(bad) << c.lines[0];
            continue;
        }
        ASSERT_TRUE(got) << c.lines[0];
        EXPECT_EQ(got->code, c.code);
        EXPECT_EQ(got->lines.size(), c.count);
        // The summary is built from the first line only, with a control byte shown as "?" and a
        // trailing CR dropped.
        EXPECT_EQ(got->summary(), c.summary);
    }
    SmtpReplyReader reader;
    // Exactly maxReplyLines continuation lines are accepted, and the next one is refused.
    for (std::size_t i = 0; i < maxReplyLines; ++i) ASSERT_TRUE(reader.line("250-x"));
    EXPECT_FALSE(reader.line("250-x")) << "a reply of endless lines is cut off";
}

TEST(SmtpReplies, Offers) {
    SmtpReply ehlo{250,
                   {"mail.example Hello", "PIPELINING", "starttls", "AUTH LOGIN CRAM-MD5",
                    "8BITMIME", "SIZE 1000"}};
    // Keywords match in any letter case, and AUTH is split into its mechanisms: LOGIN is listed
    // here, PLAIN is not.
    auto o = offerOf(ehlo);
    EXPECT_TRUE(o.startTls);
    EXPECT_TRUE(o.eightBitMime);
    EXPECT_TRUE(o.authLogin);
    EXPECT_FALSE(o.authPlain);
    // The greeting line names the server, not what it offers.
    o = offerOf(SmtpReply{250, {"STARTTLS AUTH PLAIN"}});
    EXPECT_FALSE(o.startTls || o.authPlain);
}

// A name with a dot is used as it is; a bare, empty or underscored one gives way to the address in
// brackets. An IPv4 address mapped into IPv6 is written as plain IPv4.
TEST(SmtpClient, EhloNames) {
    namespace ip = boost::asio::ip;
    EXPECT_EQ(ehloName("nas.example.com", ip::make_address("192.0.2.1")), "nas.example.com");
    EXPECT_EQ(ehloName("nas", ip::make_address("192.0.2.1")), "[192.0.2.1]");
    EXPECT_EQ(ehloName("", ip::make_address("2001:db8::1")), "[IPv6:2001:db8::1]");
    EXPECT_EQ(ehloName("nas_1.local", ip::make_address("::ffff:10.0.0.2")), "[10.0.0.2]");
}

}  // namespace
}  // namespace tui::net

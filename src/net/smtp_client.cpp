/*
 * Carries one message through an SMTP dialogue: connect, TLS, EHLO, optional login, envelope and
 * content, with the first failure ending it. Session::run fixes that order, and the offer from the
 * latest EHLO steers login and transfer. Each command is written whole and its reply read before
 * the next goes out, so replies stay paired with commands. Bytes received beyond one reply wait in
 * input_ for the next read.
 */
#include "net/smtp_client.h"

#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.h"
#include "net/connection.h"
#include "net/mail_message.h"
#include "net/smtp_reply.h"

namespace tui::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Wants a dot inside the name, so "localhost" fails and "mail.example.org" passes. The narrow
// character set also keeps blanks and line breaks out of the EHLO line.
bool fullyQualified(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos ||
        name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

bool has8bit(std::string_view s) {
    // The cast matters where char is signed: byte 0xC3 would be negative and never reach 0x80.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

class Session {
  public:
    Session(const SmtpRequest& r, Cancel& c) : req_(r), conn_(c) {}

    Expected<void> run() {
        // Set once, before connecting, so all later steps draw on the same time: of 15 seconds, a
        // connect that takes 5 leaves 10 for the rest.
        conn_.arm(Clock::now() + req_.timeout);
        if (auto r = conn_.connect(req_.host, req_.port); !r) return r;
        // With implicit TLS the handshake precedes the greeting, which the server sends inside
        // TLS.
        if (req_.security == SmtpSecurity::tls)
            if (auto r = conn_.startTls(req_.host); !r) return r;
        auto greeting = reply("awaiting the greeting");
        if (!greeting) return std::unexpected(greeting.error());
        if (greeting->code != 220) return refused("the server refused the connection", *greeting);
        auto offer = hello();
        if (!offer) return std::unexpected(offer.error());
        if (req_.security == SmtpSecurity::starttls) {
            if (!offer->startTls) return fail("the server does not offer STARTTLS");
            auto r = command("STARTTLS\r\n");
            if (!r) return std::unexpected(r.error());
            if (r->code != 220) return refused("the server refused STARTTLS", *r);
            // What came before TLS must not be read as the server's after it.
            if (!input_.empty()) return fail("the server sent more than its STARTTLS reply");
            if (auto h = conn_.startTls(req_.host); !h) return h;
            // What was offered in the clear is forgotten.
            offer = hello();
            if (!offer) return std::unexpected(offer.error());
        }
        // With no user name the login is skipped; a server that insists on one answers MAIL FROM
        // with 530, which transfer words separately.
        if (!req_.username.empty())
            if (auto a = login(*offer); !a) return a;
        return transfer(*offer);
    }

  private:
    std::string why(const error_code& ec, std::string_view during) const {
        // Asked first, because a deadline or cancel closes the socket and the error code would
        // then show only the effect.
        if (conn_.stopped()) return conn_.stopText(during);
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
            ec == asio::error::connection_reset)
            return "the server closed the connection";
        return ec.message();
    }

    static std::unexpected<Error> refused(std::string_view what, const SmtpReply& r) {
        // A server may send 421 in answer to any command, so it overrides what the caller was
        // attempting.
        if (r.code == 421) return fail("the server is closing the connection: " + r.summary());
        return fail(std::string(what) + ": " + r.summary());
    }

    Expected<SmtpReply> reply(std::string_view during = "awaiting a reply") {
        // A new reader for each reply gathers its lines; an empty result from line() means that
        // more follow.
        SmtpReplyReader reader;
        for (;;) {
            std::size_t n = 0;
            error_code ec = conn_.step(
                [&](auto h) {
                    // The read may take in more than one line; the surplus stays in input_. The
                    // limit leaves two bytes for CRLF beyond the longest line, and a full buffer
                    // without a newline ends in not_found.
                    conn_.withStream([&](auto& s) {
                        asio::async_read_until(s, asio::dynamic_buffer(input_, maxReplyLine + 2),
                                               "\n", h);
                    });
                },
                &n);
            if (ec == asio::error::not_found) return fail("the server's reply line is too long");
            if (ec) return fail(why(ec, during));
            // n counts the newline, so "250 OK\r\n" has n = 8 and the reader gets 7 bytes, "\r"
            // included. The line is a view into input_ and must be read before the erase.
            auto r = reader.line(std::string_view(input_).substr(0, n - 1));
            input_.erase(0, n);
            if (!r) return std::unexpected(r.error());
            if (*r) return std::move(**r);
        }
    }

    Expected<void> write(const std::string& data) {
        error_code ec = conn_.step([&](auto h) {
            conn_.withStream([&](auto& s) { asio::async_write(s, asio::buffer(data), h); });
        });
        if (ec) return fail(why(ec, "sending"));
        return {};
    }

    // The caller supplies the closing CRLF. An error here means no reply was had; a refusal comes
    // back as an ordinary reply for the caller to judge by its code.
    Expected<SmtpReply> command(const std::string& line) {
        if (auto w = write(line); !w) return std::unexpected(w.error());
        return reply();
    }

    Expected<SmtpOffer> hello() {
        char host[256] = {};
        // The byte held back stays zero, so a name cut to fit is still terminated. A failure
        // leaves the name empty and ehloName falls back to the address.
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        error_code ignored;
        const auto local = conn_.socket().local_endpoint(ignored).address();
        auto r = command("EHLO " + ehloName(host, local) + "\r\n");
        if (!r) return std::unexpected(r.error());
        if (r->code != 250) return refused("the server refused EHLO", *r);
        return offerOf(*r);
    }

    Expected<void> login(const SmtpOffer& offer) {
        // Never in the clear: both ways to get here went through TLS.
        if (!conn_.tlsOn()) return fail("no TLS for the login");
        Expected<SmtpReply> r;
        if (offer.authPlain) {
            // PLAIN joins an empty identity, the user name and the password with zero bytes: "u"
            // and "p" give the four bytes 0, u, 0, p. The first zero is built by count, since a
            // literal would end at it.
            r = command("AUTH PLAIN " +
                        base64(std::string(1, '\0') + req_.username + '\0' + req_.password) +
                        "\r\n");
        } else if (offer.authLogin) {
            r = command("AUTH LOGIN\r\n");
            // Each 334 asks for the next piece. Any other code or a failed exchange skips the
            // remaining steps and is judged by the common checks below.
            if (r && r->code == 334) r = command(base64(req_.username) + "\r\n");
            if (r && r->code == 334) r = command(base64(req_.password) + "\r\n");
        } else {
            return fail("the server offers no AUTH PLAIN or LOGIN");
        }
        if (!r) return std::unexpected(r.error());
        if (r->code == 235) return {};
        if (r->code == 535) return refused("the server refused the user name or password", *r);
        if (r->code == 534 || r->code == 538)
            return refused("the server wants a stronger login", *r);
        // A 4xx code is a temporary failure, so it must not read as wrong credentials.
        if (r->code >= 400 && r->code < 500)
            return refused("the server could not check the login now", *r);
        return refused("the server refused the login", *r);
    }

    Expected<void> transfer(const SmtpOffer& offer) {
        // Built only now, because its encoding depends on the offer that counts, the one made
        // after TLS.
        const std::string message = req_.message(offer.eightBitMime);
        // BODY=8BITMIME is declared only when the server offers it and the message really holds
        // such bytes.
        const bool eightBit = offer.eightBitMime && has8bit(message);
        auto r =
            command("MAIL FROM:<" + req_.from + ">" + (eightBit ? " BODY=8BITMIME" : "") + "\r\n");
        if (!r) return std::unexpected(r.error());
        // Told apart from the general case, which would blame the sender's address.
        if (r->code == 530) return refused("the server wants a user name and password", *r);
        if (r->code != 250) return refused("the server refused the sender " + req_.from, *r);
        for (const auto& to : req_.to) {
            r = command("RCPT TO:<" + to + ">\r\n");
            if (!r) return std::unexpected(r.error());
            // 251 also accepts: the server will forward the mail. One refused recipient ends the
            // exchange before DATA, so none of them gets the message.
            if (r->code != 250 && r->code != 251)
                return refused("the server refused the recipient " + to, *r);
        }
        r = command("DATA\r\n");
        if (!r) return std::unexpected(r.error());
        if (r->code != 354) return refused("the server refused the message", *r);
        r = command(dotStuffed(message));
        if (!r) return std::unexpected(r.error());
        // 354 only invited the content; this 250 is what makes the server responsible for it.
        if (r->code != 250) return refused("the server refused the message", *r);
        // The message is the server's now; how the goodbye goes changes nothing.
        if (write("QUIT\r\n")) (void)reply();
        return {};
    }

    const SmtpRequest& req_;
    Connection conn_;
    // Must be empty when STARTTLS hands over to TLS, which run() checks.
    std::string input_;
};

}  // namespace

std::string ehloName(std::string_view hostName, const asio::ip::address& local) {
    if (fullyQualified(hostName)) return std::string(hostName);
    if (local.is_v6() && local.to_v6().is_v4_mapped())
        return "[" + asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6()).to_string() +
               "]";
    if (local.is_v6()) return "[IPv6:" + local.to_string() + "]";
    return "[" + local.to_string() + "]";
}

Expected<void> sendMail(const SmtpRequest& request, Cancel& cancel) {
    Session session(request, cancel);
    return session.run();
}

}  // namespace tui::net

#include "net/smtp_client.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/base64.h"
#include "net/dial.h"
#include "net/mail_message.h"
#include "net/resolve.h"
#include "net/run_step.h"
#include "net/smtp_reply.h"
#include "net/tls_client.h"

namespace tui::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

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
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

class Session {
  public:
    Session(const SmtpRequest& r, Cancel& c) : req_(r), cancel_(c) {}
    ~Session() {
        if (cancelId_) cancel_.remove(cancelId_);
        abort();
    }

    Expected<void> run() {
        deadline_ = Clock::now() + req_.timeout;
        timer_.expires_at(deadline_);
        timer_.async_wait([this](error_code ec) {
            if (ec) return;
            timedOut_ = true;
            abort();
        });
        cancelId_ = cancel_.onCancel([this] {
            asio::post(ioc_, [this] {
                cancelled_ = true;
                abort();
            });
        });
        if (cancel_.cancelled()) ioc_.poll();

        if (auto r = connect(); !r) return r;
        if (req_.security == SmtpSecurity::tls)
            if (auto r = handshake(); !r) return r;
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
            if (auto h = handshake(); !h) return h;
            offer = hello();
            if (!offer) return std::unexpected(offer.error());
        }
        if (!req_.username.empty())
            if (auto a = login(*offer); !a) return a;
        return transfer(*offer);
    }

  private:
    template <class Start>
    error_code step(Start&& start, std::size_t* bytes = nullptr) {
        return runStep(ioc_, std::forward<Start>(start), bytes);
    }

    template <class Fn>
    auto withStream(Fn&& fn) {
        if (stream_) return fn(*stream_);
        return fn(*socket_);
    }

    void abort() {
        if (race_) race_->abort();
        error_code ignored;
        if (socket_ && socket_->is_open()) {
            socket_->shutdown(tcp::socket::shutdown_both, ignored);
            socket_->close(ignored);
        }
    }

    std::string why(const error_code& ec, std::string_view during) const {
        if (cancelled_) return "context canceled";
        if (timedOut_) return "timeout exceeded while " + std::string(during);
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
            ec == asio::error::connection_reset)
            return "the server closed the connection";
        return ec.message();
    }

    static std::unexpected<Error> refused(std::string_view what, const SmtpReply& r) {
        if (r.code == 421)
            return fail("the server is closing the connection: " + r.summary());
        return fail(std::string(what) + ": " + r.summary());
    }

    Expected<void> connect() {
        auto endpoints = resolveHost(req_.host, req_.port, deadline_, cancel_);
        if (!endpoints) {
            if (cancel_.cancelled()) return fail("context canceled");
            if (Clock::now() >= deadline_) return fail("timeout exceeded while resolving");
            return fail("dial tcp: " + endpoints.error().text());
        }
        ioc_.poll();
        if (cancelled_ || timedOut_) return fail(why({}, "connecting"));
        race_.emplace(ioc_, dialOrder(*endpoints));
        error_code ec = step([&](auto h) { race_->start(std::move(h)); });
        if (ec) {
            if (cancelled_ || timedOut_) return fail(why(ec, "connecting"));
            const tcp::endpoint at = race_->failedAt();
            std::string where = at.address().to_string();
            if (at.address().is_v6()) where = "[" + where + "]";
            return fail("dial tcp " + where + ":" + std::to_string(req_.port) + ": " +
                        ec.message());
        }
        socket_.emplace(race_->takeWinner());
        race_.reset();
        error_code ignored;
        socket_->set_option(tcp::no_delay(true), ignored);
        return {};
    }

    Expected<void> handshake() {
        tls_.emplace(ssl::context::tls_client);
        if (auto r = prepareClientContext(*tls_); !r) return r;
        stream_.emplace(*socket_, *tls_);
        if (auto r = expectPeer(stream_->native_handle(), req_.host); !r) return r;
        error_code ec =
            step([&](auto h) { stream_->async_handshake(ssl::stream_base::client, std::move(h)); });
        if (ec)
            return fail(cancelled_ || timedOut_ ? why(ec, "in the TLS handshake")
                                                : tlsErrorText(stream_->native_handle(), ec));
        return {};
    }

    Expected<SmtpReply> reply(std::string_view during = "awaiting a reply") {
        SmtpReplyReader reader;
        for (;;) {
            std::size_t n = 0;
            error_code ec = step(
                [&](auto h) {
                    withStream([&](auto& s) {
                        asio::async_read_until(
                            s, asio::dynamic_buffer(input_, maxReplyLine + 2), "\n", h);
                    });
                },
                &n);
            if (ec == asio::error::not_found) return fail("the server's reply line is too long");
            if (ec) return fail(why(ec, during));
            auto r = reader.line(std::string_view(input_).substr(0, n - 1));
            input_.erase(0, n);
            if (!r) return std::unexpected(r.error());
            if (*r) return std::move(**r);
        }
    }

    Expected<void> write(const std::string& data) {
        error_code ec = step([&](auto h) {
            withStream([&](auto& s) { asio::async_write(s, asio::buffer(data), h); });
        });
        if (ec) return fail(why(ec, "sending"));
        return {};
    }

    Expected<SmtpReply> command(const std::string& line) {
        if (auto w = write(line); !w) return std::unexpected(w.error());
        return reply();
    }

    Expected<SmtpOffer> hello() {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        error_code ignored;
        const auto local = socket_->local_endpoint(ignored).address();
        auto r = command("EHLO " + ehloName(host, local) + "\r\n");
        if (!r) return std::unexpected(r.error());
        if (r->code != 250) return refused("the server refused EHLO", *r);
        return offerOf(*r);
    }

    Expected<void> login(const SmtpOffer& offer) {
        // Never in the clear: both ways to get here went through TLS.
        if (!stream_) return fail("no TLS for the login");
        Expected<SmtpReply> r;
        if (offer.authPlain) {
            r = command("AUTH PLAIN " +
                        base64(std::string(1, '\0') + req_.username + '\0' + req_.password) +
                        "\r\n");
        } else if (offer.authLogin) {
            r = command("AUTH LOGIN\r\n");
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
        if (r->code >= 400 && r->code < 500)
            return refused("the server could not check the login now", *r);
        return refused("the server refused the login", *r);
    }

    Expected<void> transfer(const SmtpOffer& offer) {
        const std::string message = req_.message(offer.eightBitMime);
        const bool eightBit = offer.eightBitMime && has8bit(message);
        auto r = command("MAIL FROM:<" + req_.from + ">" + (eightBit ? " BODY=8BITMIME" : "") +
                         "\r\n");
        if (!r) return std::unexpected(r.error());
        if (r->code == 530) return refused("the server wants a user name and password", *r);
        if (r->code != 250) return refused("the server refused the sender " + req_.from, *r);
        for (const auto& to : req_.to) {
            r = command("RCPT TO:<" + to + ">\r\n");
            if (!r) return std::unexpected(r.error());
            if (r->code != 250 && r->code != 251)
                return refused("the server refused the recipient " + to, *r);
        }
        r = command("DATA\r\n");
        if (!r) return std::unexpected(r.error());
        if (r->code != 354) return refused("the server refused the message", *r);
        r = command(dotStuffed(message));
        if (!r) return std::unexpected(r.error());
        if (r->code != 250) return refused("the server refused the message", *r);
        // The message is the server's now; how the goodbye goes changes nothing.
        if (write("QUIT\r\n")) (void)reply();
        return {};
    }

    const SmtpRequest& req_;
    Cancel& cancel_;
    Cancel::Id cancelId_ = 0;
    asio::io_context ioc_{1};
    asio::steady_timer timer_{ioc_};
    Clock::time_point deadline_{};
    std::optional<ConnectRace> race_;
    std::optional<tcp::socket> socket_;
    std::optional<ssl::context> tls_;
    std::optional<ssl::stream<tcp::socket&>> stream_;
    std::string input_;
    bool timedOut_ = false;
    bool cancelled_ = false;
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

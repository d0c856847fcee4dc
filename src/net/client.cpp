#include "net/client.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "net/connection.h"
#include "net/phase.h"
#include "net/proxy.h"

namespace tui::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t maxRedirectsWithoutPolicy = 0;
// The read buffer: a reply head must fit, and body reads go through it.
constexpr std::size_t readBufferExtra = 64 * 1024;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpGet::Impl {
    Impl(ClientOptions o, Cancel& c) : options(std::move(o)), cancel(c), conn(c) {}

    template <class Start>
    error_code step(Start&& start) {
        return conn.step(std::forward<Start>(start));
    }

    template <class Fn>
    auto withStream(Fn&& fn) {
        return conn.withStream(std::forward<Fn>(fn));
    }

    Error failure(const Url& u, const std::string& cause) const {
        return Error(methodWord() + " \"" + u.text() + "\": " + cause);
    }

    // "Get", "Post": the method as Go's client names it in its errors.
    std::string methodWord() const {
        std::string w = options.method;
        for (std::size_t i = 1; i < w.size(); ++i)
            if (w[i] >= 'A' && w[i] <= 'Z') w[i] = static_cast<char>(w[i] - 'A' + 'a');
        return w;
    }

    std::unexpected<Error> failed(Phase phase, const error_code& ec) const {
        return fail(phaseError(phase, conn.stop(), ec));
    }

    void reset() {
        conn.reset();
        parser.reset();
        buffer.clear();
        // Beast reads as much as the buffer's free capacity (at least 512
        // bytes): without room set aside, a body comes in 512-byte pieces.
        buffer.reserve(readBufferExtra);
    }

    // One request to `u`, step by step; each step's error is its cause only.
    Expected<int> exchange(const Url& u) {
        reset();
        auto proxy = proxyFor(u, ProxySettings::fromEnvironment());
        if (!proxy) return std::unexpected(failure(u, proxy.error().text()));
        if (auto ok = connectVia(u, *proxy); !ok)
            return std::unexpected(failure(u, ok.error().text()));
        if (u.scheme == "https")
            if (auto ok = conn.startTls(u.host); !ok)
                return std::unexpected(failure(u, ok.error().text()));
        if (auto ok = send(u); !ok) return std::unexpected(failure(u, ok.error().text()));
        auto status = readHead();
        if (!status) return std::unexpected(failure(u, status.error().text()));
        return status;
    }

    // Connects to `u`'s host, or through `proxy`'s tunnel when there is one.
    Expected<void> connectVia(const Url& u, const std::optional<Proxy>& proxy) {
        if (!proxy) return conn.connect(u.host, u.port);
        auto ok = conn.connect(proxy->host, proxy->port);
        if (ok) ok = tunnel(u, *proxy);
        // Through a proxy, what fails before the tunnel stands is the proxy's.
        if (!ok && !conn.cancelled() && !cancel.cancelled())
            return fail("proxyconnect tcp: " + ok.error().text());
        return ok;
    }

    // Asks the proxy for a tunnel to `u`'s host and port (CONNECT).
    Expected<void> tunnel(const Url& u, const Proxy& proxy) {
        const std::string target = joinHostPort(u.host, u.port);
        bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target, 11};
        req.set(bhttp::field::host, target);
        if (!proxy.authorization.empty())
            req.set(bhttp::field::proxy_authorization, proxy.authorization);
        error_code ec = step([&](auto h) { bhttp::async_write(conn.socket(), req, std::move(h)); });
        if (ec) return failed(Phase::connecting, ec);
        bhttp::response_parser<bhttp::empty_body> reply;
        reply.header_limit(static_cast<std::uint32_t>(options.headerLimit));
        // A tunnel's reply has no body, whatever its headers say.
        reply.skip(true);
        ec = step(
            [&](auto h) { bhttp::async_read_header(conn.socket(), buffer, reply, std::move(h)); });
        if (ec) return failed(Phase::proxyReply, ec);
        // The server speaks only after our TLS hello: anything more is not
        // the server's, and would be lost to the TLS stream.
        if (buffer.size() != 0) return fail("malformed HTTP response: data after the head");
        const auto& head = reply.get();
        if (head.result_int() != 200)
            return fail(std::to_string(head.result_int()) + " " + std::string(head.reason()));
        return {};
    }

    // Sends the request: a GET has no body; another method sends its own.
    Expected<void> send(const Url& u) {
        auto fill = [&](auto& req) {
            req.set(bhttp::field::host, u.authority());
            for (const auto& [k, v] : options.headers) req.set(k, v);
            req.set(bhttp::field::connection, "close");
        };
        auto write = [&](auto& req) {
            return step([&](auto h) {
                withStream([&](auto& s) { bhttp::async_write(s, req, std::move(h)); });
            });
        };
        error_code ec;
        if (options.method == "GET") {
            bhttp::request<bhttp::empty_body> req{bhttp::verb::get, u.target, 11};
            fill(req);
            ec = write(req);
        } else {
            bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(options.method), u.target,
                                                   11};
            fill(req);
            req.body() = options.body;
            req.prepare_payload();
            ec = write(req);
        }
        if (ec) return failed(Phase::sending, ec);
        return {};
    }

    // Reads the reply's head; the body is read on demand.
    Expected<int> readHead() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(options.headerLimit));
        parser->body_limit(boost::none);
        error_code ec = step([&](auto h) {
            withStream(
                [&](auto& s) { bhttp::async_read_header(s, buffer, *parser, std::move(h)); });
        });
        if (ec) return failed(Phase::awaitingHeaders, ec);
        return static_cast<int>(parser->get().result_int());
    }

    Expected<int> open(std::string_view text) {
        auto u = parseUrl(text);
        if (!u)
            return std::unexpected(
                Error("parse \"" + std::string(text) + "\": " + u.error().text()));
        conn.arm(Clock::now() + options.timeout);
        std::size_t sent = 0;
        Url current = *u;
        for (;;) {
            auto status = exchange(current);
            ++sent;
            if (!status) return status;
            const auto& head = parser->get();
            auto location = head.find(bhttp::field::location);
            if (!isRedirect(*status) || location == head.end()) {
                url = current;
                return status;
            }
            auto next = resolveReference(current, location->value());
            if (!next)
                return std::unexpected(
                    failure(current, "failed to parse Location header: " + next.error().text()));
            if (!options.checkRedirect) {
                if (sent > maxRedirectsWithoutPolicy) {
                    url = current;
                    return status;
                }
            } else if (auto ok = options.checkRedirect(*next, sent); !ok) {
                return std::unexpected(failure(*next, ok.error().text()));
            }
            current = *next;
        }
    }

    Expected<std::size_t> read(char* out, std::size_t n) {
        if (!parser) return fail("no reply");
        if (pending) return std::unexpected(*pending);
        if (parser->is_done() || n == 0) return 0;
        auto& body = parser->get().body();
        body.data = out;
        body.size = n;
        body.more = true;
        while (body.size == n && !parser->is_done()) {
            error_code ec = step([&](auto h) {
                withStream(
                    [&](auto& s) { bhttp::async_read_some(s, buffer, *parser, std::move(h)); });
            });
            if (ec == bhttp::error::need_buffer) break;
            if (ec && parser->need_eof() &&
                (ec == asio::error::eof || ec == ssl::error::stream_truncated) && !conn.stopped()) {
                // The body ends with the connection; a TLS peer that closes
                // without close_notify ends it the same way.
                error_code e2;
                parser->put_eof(e2);
                if (!e2) break;
            }
            if (ec) {
                Error e = failure(url, phaseError(Phase::readingBody, conn.stop(), ec));
                std::size_t got = n - body.size;
                body.data = nullptr;
                if (got > 0) {
                    // Hand out what arrived first; the failure comes next time.
                    pending = e;
                    return got;
                }
                return std::unexpected(e);
            }
        }
        std::size_t got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        return got;
    }

    ClientOptions options;
    Cancel& cancel;
    Connection conn;
    beast::flat_buffer buffer{options.headerLimit + readBufferExtra};
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    std::optional<Error> pending;
    Url url;
};

HttpGet::HttpGet(ClientOptions options, Cancel& cancel)
    : impl_(std::make_unique<Impl>(std::move(options), cancel)) {}

HttpGet::~HttpGet() = default;

Expected<int> HttpGet::open(std::string_view url) {
    return impl_->open(url);
}

Expected<std::size_t> HttpGet::read(char* buf, std::size_t n) {
    return impl_->read(buf, n);
}

}  // namespace tui::net

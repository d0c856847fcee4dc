#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "http/replies.h"
#include "http/request_target.h"
#include "http/tls_cert.h"
#include "http/tls_stream.h"
#include "http/worker_pool.h"

namespace tui::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

// Index of the per-connection slot where the certificate callback leaves the
// reason a handshake failed, so the session can log it.
int certErrorIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Words a failed handshake for the log. OpenSSL's own reason strings are not
// loaded (they cost memory), so the reasons a client can cause are named here.
std::string handshakeErrorText(const beast::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return ec.message();
    const auto code = static_cast<unsigned long>(ec.value());
    switch (ERR_GET_REASON(code)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
            return "tls: unsupported protocol version";
        case SSL_R_WRONG_VERSION_NUMBER:
            return "tls: wrong version number";
        case SSL_R_NO_SHARED_CIPHER:
            return "tls: no cipher suite supported by both client and server";
        case SSL_R_HTTP_REQUEST:
            return "tls: client sent an HTTP request";
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return "EOF";
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_LENGTH_MISMATCH:
        case SSL_R_BAD_PACKET_LENGTH:
            return "tls: malformed handshake message";
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
            return "remote error: tls: bad certificate";
        default:
            break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "tls: error %08lX", code);
    return buf;
}

// Bodies up to this size are copied behind the head and sent in one record,
// and so is any body that fits in one record with its head (the compressed
// page): one record costs less to seal and to send than two.
constexpr std::size_t smallBody = 4096;

// TLS 1.2: ECDHE key exchange and AEAD ciphers only, in this order (the
// server's). TLS 1.3 keeps OpenSSL's suites.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool looksLikePlainHttp(const unsigned char* p, std::size_t n) {
    // A TLS record starts with 0x16; an HTTP request with an upper-case
    // method ("GET /", "POST /", ...).
    if (n < 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (p[i] < 'A' || p[i] > 'Z') return false;
    return true;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& ioc, const Router& router, ServerOptions options)
        : ioc(ioc),
          router(router),
          options(std::move(options)),
          tls(ssl::context::tls_server),
          certificates(this->options.certFile, this->options.keyFile),
          acceptor(ioc),
          acceptRetry(ioc),
          graceTimer(ioc) {
        SSL_CTX* ctx = tls.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_cipher_list(ctx, tls12Ciphers);
        // Level 1 (80 bits) is what the appliance's RSA-1024 certificate
        // needs; pinned so that no other default refuses it.
        SSL_CTX_set_security_level(ctx, 1);
        SSL_CTX_set_cert_cb(ctx, &Impl::certCallback, this);
        // Small sessions: no read-ahead buffers kept while idle.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        // Bounded, so that a flood of handshakes cannot grow it.
        SSL_CTX_sess_set_cache_size(ctx, 128);
    }

    static int certCallback(SSL* ssl, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        auto r = self->certificates.use(ssl);
        if (r) return 1;
        if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, certErrorIndex())))
            *slot = r.error().text();
        // 0 fails the handshake with an internal-error alert.
        return 0;
    }

    Expected<void> listen();
    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    void sessionGone(Session* s);
    // A connection from `from` counted against the caps, and released.
    void admit(const asio::ip::address& from);
    void release(const asio::ip::address& from);
    void maybeFinishShutdown();
    void finishShutdown();

    asio::io_context& ioc;
    const Router& router;
    ServerOptions options;
    ssl::context tls;
    CertificateCache certificates;  // used on the I/O thread only
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
    // The wait before the next accept after a failed one; zero when the last
    // accept worked.
    std::chrono::milliseconds acceptBackoff{0};
    asio::steady_timer graceTimer;
    // Live sessions; touched on the I/O thread only, as are the fields below.
    std::unordered_set<Session*> sessions;
    // Connections whose socket is open, in all and by client address.
    std::size_t open = 0;
    std::unordered_map<asio::ip::address, std::size_t> openFrom;
    // Kept-alive connections waiting for their next request, longest first
    // (a list through the sessions themselves): at the cap, the first one
    // makes room for a new connection.
    Session* idleFirst = nullptr;
    Session* idleLast = nullptr;
    bool shuttingDown = false;
    std::function<void()> onShutdownDone;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<Server::Impl> server, tcp::socket socket, tcp::endpoint remote)
        : server_(std::move(server)),
          stream_(std::move(socket), server_->tls.native_handle()),
          deadline_(server_->ioc),
          watchTimer_(server_->ioc),
          remote_(remote) {
        // Without an SSL object (out of memory) start() closes at once.
        if (SSL* ssl = stream_.native_handle()) SSL_set_ex_data(ssl, certErrorIndex(), &certError_);
        server_->sessions.insert(this);
        server_->admit(remote_.address());
    }
    ~Session() {
        releaseSlot();
        server_->sessionGone(this);
    }

    void start() {
        if (!stream_.native_handle()) return closeNow();
        setDeadline(Clock::now() + server_->options.handshakeTimeout);
        // Peek at the first bytes: a browser pointed at http:// gets a plain
        // answer instead of a failed handshake.
        stream_.socket().async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](beast::error_code ec) { self->onFirstBytes(ec); });
    }

    // Called at shutdown: idle connections close now, busy ones after their reply.
    void closeIfIdle() {
        closing_ = true;
        if (!busy_) closeNow();
    }

    // Closes a kept-alive connection waiting for its next request, to make
    // room for a new one.
    void evict() { closeNow(); }

  private:
    // One deadline per connection for whatever step runs now; when it
    // passes, the socket is closed and the pending step fails. Each deadline
    // has a generation: an expiry already queued when a step moved on (data
    // and the expiry in the same reactor round) finds a newer generation and
    // does nothing, so it can never cut a later step short.
    void setDeadline(Clock::time_point when) {
        const auto generation = ++deadlineGeneration_;
        deadline_.expires_at(when);
        deadline_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->deadlineGeneration_ != generation) return;
            self->timedOut_ = true;
            self->closeNow();
        });
    }
    void clearDeadline() {
        ++deadlineGeneration_;
        deadline_.cancel();
    }

    void onFirstBytes(beast::error_code ec) {
        if (ec) return logHandshakeError(timedOut_ ? "i/o timeout" : handshakeErrorText(ec));
        unsigned char peek[8];
        ssize_t n = ::recv(stream_.socket().native_handle(), peek, sizeof peek, MSG_PEEK);
        if (n > 0 && looksLikePlainHttp(peek, static_cast<std::size_t>(n))) {
            static const std::string reply =
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            out_ = reply;
            busy_ = true;
            asio::async_write(
                stream_.socket(), asio::buffer(out_),
                [self = shared_from_this()](beast::error_code, std::size_t) { self->closeNow(); });
            return;
        }
        stream_.async_handshake([self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onHandshake(ec);
        });
    }

    void onHandshake(beast::error_code ec) {
        if (ec) {
            std::string why = !certError_.empty() ? certError_
                              : timedOut_         ? std::string("i/o timeout")
                                                  : handshakeErrorText(ec);
            return logHandshakeError(why);
        }
        readRequest(true);
    }

    void logHandshakeError(const std::string& why) {
        if (closing_) return;
        logLine("http: TLS handshake error from " + endpointText() + ": " + why);
    }

    std::string endpointText() const {
        return remote_.address().to_string() + ":" + std::to_string(remote_.port());
    }

    void readRequest(bool first) {
        if (closing_) return closeNow();
        if (!first && buffer_.size() == 0 && !stream_.hasBufferedInput()) {
            // Wait for the next request under the idle deadline without
            // holding a buffer: an idle connection keeps no memory of its own.
            buffer_.shrink_to_fit();
            out_.clear();
            out_.shrink_to_fit();
            setDeadline(Clock::now() + server_->options.idleTimeout);
            enterIdle();
            stream_.socket().async_wait(tcp::socket::wait_read,
                                        [self = shared_from_this()](beast::error_code ec) {
                                            self->leaveIdle();
                                            if (ec) return self->closeNow();
                                            self->readHeader();
                                        });
            return;
        }
        readHeader();
    }

    void readHeader() {
        if (closing_) return closeNow();
        busy_ = true;
        requestStart_ = Clock::now();
        setDeadline(requestStart_ + server_->options.readHeaderTimeout);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec == bhttp::error::header_limit)
            return refuse(431, "431 Request Header Fields Too Large");
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || timedOut_ ||
            ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            ec == asio::ssl::error::stream_truncated)
            return closeNow();
        if (ec) return refuse(400, "400 Bad Request");

        const auto& h = parser_->get();
        request_ = Request{};
        request_.remoteAddr = endpointText();
        request_.method = std::string(h.method_string());
        request_.target = std::string(h.target());
        for (const auto& f : h)
            request_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

        auto target = parseTarget(request_.target);
        if (!target) return refuse(400, "400 Bad Request");
        request_.path = std::move(target->path);
        request_.query = std::move(target->query);
        if (const auto host = h[bhttp::field::host];
            !host.empty() && !server_->options.hosts.accepts(host, server_->certificates.names()))
            return refuse(421, misdirectedText(host));

        route_ = server_->router.match(request_);
        const std::size_t limit = route_.bodyLimit();
        bool hasBody = !parser_->is_done();
        if (hasBody && limit > 0) {
            if (auto expect = request_.header("Expect");
                expect && beast::iequals(*expect, "100-continue")) {
                continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
                setDeadline(requestStart_ + server_->options.readTimeout);
                asio::async_write(
                    stream_, asio::buffer(continue_),
                    [self = shared_from_this(), limit](beast::error_code ec, std::size_t) {
                        if (ec) return self->closeNow();
                        self->readBody(limit);
                    });
                return;
            }
            return readBody(limit);
        }
        // A body that no handler reads is left unread; the connection then
        // closes after the reply rather than parse it as the next request.
        bodyLeft_ = hasBody;
        runHandler();
    }

    void readBody(std::size_t limit) {
        request_.body.resize(limit);
        auto& body = parser_->get().body();
        body.data = request_.body.data();
        body.size = limit;
        body.more = true;
        setDeadline(requestStart_ + server_->options.readTimeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this(), limit](beast::error_code ec, std::size_t) {
                              self->onBody(ec, limit);
                          });
    }

    void onBody(beast::error_code ec, std::size_t limit) {
        if (ec && ec != bhttp::error::need_buffer) return closeNow();
        std::size_t got = limit - parser_->get().body().size;
        request_.body.resize(got);
        if (!parser_->is_done()) {
            request_.bodyTruncated = true;
            bodyLeft_ = true;
        }
        runHandler();
    }

    void runHandler() {
        clearDeadline();
        keepAlive_ = parser_->keep_alive() && !bodyLeft_;
        head_ = request_.method == "HEAD";
        WorkerPool* lane = route_.lane();
        if (!lane) return writeResponse(dispatch(route_, request_));
        request_.cancel = std::make_shared<Cancel>();
        watchClient(request_.cancel);
        auto job = [self = shared_from_this(), route = route_,
                    req = std::move(request_)]() mutable {
            Response w = self->dispatch(route, req);
            auto& ioc = self->server_->ioc;
            asio::post(ioc, [self = std::move(self), w = std::move(w)]() mutable {
                self->stopWatching();
                self->writeResponse(std::move(w));
            });
        };
        if (!lane->submit(std::move(job))) {
            stopWatching();
            Response w;
            securityHeaders(w);
            plainError(w, "Service Unavailable", 503);
            keepAlive_ = false;
            writeResponse(std::move(w));
        }
    }

    // While a handler runs on the pool nothing reads the socket: watch it,
    // so that a client that goes away cancels what the handler started (a
    // download). Bytes that arrive instead (a pipelined request, or a TLS
    // alert) are left for later; only the peer's end of the stream counts,
    // and is looked for again every half second while bytes wait.
    void watchClient(std::shared_ptr<Cancel> cancel) {
        const auto gen = ++watchGen_;
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this(), cancel, gen](beast::error_code ec) {
                if (ec || gen != self->watchGen_) return;
                const int fd = self->stream_.socket().native_handle();
                pollfd p{fd, POLLRDHUP, 0};
                char byte;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                    (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
                    cancel->cancel();
                    return;
                }
                self->watchTimer_.expires_after(std::chrono::milliseconds(500));
                self->watchTimer_.async_wait([self, cancel, gen](beast::error_code e) {
                    if (!e && gen == self->watchGen_) self->watchClient(cancel);
                });
            });
    }
    void stopWatching() {
        ++watchGen_;
        watchTimer_.cancel();
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }

    // Runs the route's handler; an exception that escapes it becomes a 500
    // and a log line, never the end of the service. Runs on a worker or the
    // I/O thread, so it touches nothing of the session but constant fields.
    Response dispatch(const Router::Match& route, const Request& req) const {
        Response w;
        try {
            server_->router.dispatch(route, req, w);
            return w;
        } catch (const std::exception& e) {
            logLine("http: panic serving " + endpointText() + ": " + e.what());
        } catch (...) {
            logLine("http: panic serving " + endpointText() + ": unknown exception");
        }
        w = Response{};
        securityHeaders(w);
        plainError(w, "Internal Server Error", 500);
        return w;
    }

    void refuse(int status, std::string_view text) {
        busy_ = true;
        keepAlive_ = false;
        head_ = false;
        Response w;
        securityHeaders(w);
        plainError(w, text, status);
        writeResponse(std::move(w));
    }

    void writeResponse(Response w) {
        if (closing_ || server_->shuttingDown) keepAlive_ = false;
        out_.clear();
        appendHead(out_, w, httpDate(std::time(nullptr)), keepAlive_);

        // The write has its own time from now: a handler that took long
        // (an update) must still get its reply out.
        setDeadline(Clock::now() + server_->options.writeTimeout);
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onWritten(ec);
        };
        std::string_view body = (head_ || bodyless(w.status)) ? std::string_view() : w.bodyBytes();
        if (body.size() <= smallBody ||
            out_.size() + body.size() <= TlsOutgoing::maxRecordPlaintext) {
            // One buffer, one TLS record.
            out_ += body;
            return asio::async_write(stream_, asio::buffer(out_), std::move(done));
        }
        // A large body goes out from where it lies, without a copy.
        response_ = std::move(w);
        body = response_.bodyBytes();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out_),
                                                  asio::buffer(body.data(), body.size())};
        asio::async_write(stream_, buffers, std::move(done));
    }

    void onWritten(beast::error_code ec) {
        busy_ = false;
        // A kept-alive connection keeps no record-sized buffer while idle.
        if (out_.capacity() > 2 * smallBody) out_ = std::string();
        out_.clear();
        response_ = Response{};
        if (ec) return closeNow();
        if (!keepAlive_ || closing_) return closeTls();
        parser_.reset();
        request_ = Request{};
        readRequest(false);
    }

    void closeTls() {
        busy_ = true;
        // Send close_notify, but do not wait long for the peer's.
        setDeadline(Clock::now() + std::chrono::seconds(1));
        stream_.async_shutdown(
            [self = shared_from_this()](beast::error_code, std::size_t) { self->closeNow(); });
    }

    void closeNow() {
        busy_ = false;
        clearDeadline();
        beast::error_code ec;
        auto& sock = stream_.socket();
        if (sock.is_open()) {
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        }
        releaseSlot();
    }

    void enterIdle() {
        isIdle_ = true;
        idlePrev_ = server_->idleLast;
        idleNext_ = nullptr;
        (idlePrev_ ? idlePrev_->idleNext_ : server_->idleFirst) = this;
        server_->idleLast = this;
    }
    void leaveIdle() {
        if (!isIdle_) return;
        isIdle_ = false;
        (idlePrev_ ? idlePrev_->idleNext_ : server_->idleFirst) = idleNext_;
        (idleNext_ ? idleNext_->idlePrev_ : server_->idleLast) = idlePrev_;
    }

    // Once the socket is closed (or about to be, in the destructor) the
    // connection no longer counts against the caps.
    void releaseSlot() {
        leaveIdle();
        if (released_) return;
        released_ = true;
        server_->release(remote_.address());
    }

    std::shared_ptr<Server::Impl> server_;
    TlsStream stream_;
    asio::steady_timer deadline_;
    asio::steady_timer watchTimer_;
    std::uint64_t watchGen_ = 0;  // a watch whose number is behind is stale
    beast::flat_buffer buffer_{16 * 1024 + 4096};
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    Request request_;
    Router::Match route_;  // of request_, matched once its head is read
    std::string out_;
    Response response_;  // a large reply being written
    std::string continue_;
    std::string certError_;
    tcp::endpoint remote_;
    // Neighbours in the server's list of idle sessions, while isIdle_.
    Session* idlePrev_ = nullptr;
    Session* idleNext_ = nullptr;
    bool isIdle_ = false;
    bool released_ = false;
    Clock::time_point requestStart_;
    std::uint64_t deadlineGeneration_ = 0;
    bool busy_ = false;
    bool timedOut_ = false;
    bool closing_ = false;
    bool keepAlive_ = false;
    bool bodyLeft_ = false;
    bool head_ = false;
};

}  // namespace

Expected<void> Server::Impl::listen() {
    beast::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) return fail("listen tcp " + options.host + ": " + ec.message());
    tcp::endpoint ep(address, options.port);
    std::string where = "listen tcp " + options.host + ":" + std::to_string(options.port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return fail(where + ": socket: " + ec.message());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail(where + ": bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(where + ": listen: " + ec.message());
    accept();
    return {};
}

void Server::Impl::accept() {
    if (shuttingDown) return;
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        self->onAccept(ec, std::move(socket));
    });
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
    if (shuttingDown) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or similar: wait before the next try, doubling
        // the wait up to a second while the errors last, and log the first
        // error of such a burst only.
        if (acceptBackoff.count() == 0) {
            acceptBackoff = std::chrono::milliseconds(5);
            logLine("http: Accept error: " + ec.message() + "; retrying in 5ms");
        } else {
            acceptBackoff =
                std::min<std::chrono::milliseconds>(2 * acceptBackoff, std::chrono::seconds(1));
        }
        acceptRetry.expires_after(acceptBackoff);
        acceptRetry.async_wait([self = shared_from_this()](beast::error_code e) {
            if (!e) self->accept();
        });
        return;
    }
    acceptBackoff = std::chrono::milliseconds(0);
    beast::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const auto it = openFrom.find(remote.address());
    const bool addressFull = it != openFrom.end() && it->second >= options.maxPerAddress;
    // At the cap, the connection that has waited longest for its next
    // request makes room; with none waiting, the new one is refused.
    if (!addressFull && open >= options.maxConnections && idleFirst) idleFirst->evict();
    if (addressFull || open >= options.maxConnections) {
        socket.close(ignored);
    } else {
        // Replies go out in one write; do not let Nagle hold them back.
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(shared_from_this(), std::move(socket), remote)->start();
    }
    accept();
}

void Server::Impl::admit(const asio::ip::address& from) {
    ++open;
    ++openFrom[from];
}

void Server::Impl::release(const asio::ip::address& from) {
    --open;
    if (auto it = openFrom.find(from); it != openFrom.end() && --it->second == 0)
        openFrom.erase(it);
}

std::size_t connectionCap(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t reserved = 128, least = 32, most = 1024;
    if (descriptorLimit < reserved + least) return least;
    return static_cast<std::size_t>(std::min(descriptorLimit - reserved, most));
}

void Server::Impl::sessionGone(Session* s) {
    sessions.erase(s);
    maybeFinishShutdown();
}

void Server::Impl::maybeFinishShutdown() {
    if (shuttingDown && sessions.empty()) finishShutdown();
}

// Runs the shutdown's completion once, whichever comes first: the last
// session gone or the grace period over.
void Server::Impl::finishShutdown() {
    if (!onShutdownDone) return;
    auto done = std::move(onShutdownDone);
    onShutdownDone = nullptr;
    graceTimer.cancel();
    done();
}

Server::Server(asio::io_context& ioc, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, router, std::move(options))) {}

Server::~Server() = default;

Expected<void> Server::listen() {
    return impl_->listen();
}

std::uint16_t Server::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::shutdown(std::chrono::milliseconds grace, std::function<void()> done) {
    auto impl = impl_;
    impl->shuttingDown = true;
    impl->onShutdownDone = std::move(done);
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
    // Copy: closing may destroy sessions and change the set.
    std::vector<Session*> live(impl->sessions.begin(), impl->sessions.end());
    for (Session* s : live)
        if (impl->sessions.contains(s)) s->closeIfIdle();
    impl->graceTimer.expires_after(grace);
    impl->graceTimer.async_wait([impl](beast::error_code e) {
        if (!e) impl->finishShutdown();
    });
    impl->maybeFinishShutdown();
}

}  // namespace tui::http

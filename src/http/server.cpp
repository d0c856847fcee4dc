#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/log.h"
#include "http/admission.h"
#include "http/client_watch.h"
#include "http/replies.h"
#include "http/request_target.h"
#include "http/tls_cert.h"
#include "http/tls_stream.h"
#include "http/worker_pool.h"

namespace tui::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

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

bool looksLikePlainHttp(const unsigned char* p, std::size_t n) {
    // A TLS record starts with 0x16; an HTTP request with an upper-case
    // method ("GET /", "POST /", ...).
    if (n < 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (p[i] < 'A' || p[i] > 'Z') return false;
    return true;
}

// What the sessions share: the listening socket, the TLS context, the caps
// and the close counts. Touched on the I/O thread only (the counts excepted).
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& ioc, const Router& router, ServerOptions options)
        : ioc(ioc),
          router(router),
          options(std::move(options)),
          tls(this->options.certFile, this->options.keyFile),
          admission(this->options.maxConnections, this->options.maxPerAddress),
          acceptor(ioc),
          acceptRetry(ioc),
          graceTimer(ioc) {}

    Expected<void> listen();
    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    void sessionGone(Session* s);
    void maybeFinishShutdown();
    void finishShutdown();

    asio::io_context& ioc;
    const Router& router;
    ServerOptions options;
    ServerTls tls;
    Admission admission;
    CloseCounter closes;
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
    // The wait before the next accept after a failed one; zero when the last
    // accept worked.
    std::chrono::milliseconds acceptBackoff{0};
    asio::steady_timer graceTimer;
    std::unordered_set<Session*> sessions;  // live ones
    bool shuttingDown = false;
    std::function<void()> onShutdownDone;
};

// One connection, in the phases below; each step names its phase as it
// starts and sets the deadline it runs under.
class Session : public std::enable_shared_from_this<Session>, private Admission::Slot {
  public:
    Session(std::shared_ptr<Listener> server, tcp::socket socket, tcp::endpoint remote)
        : Admission::Slot(server->admission, remote.address()),
          server_(std::move(server)),
          stream_(std::move(socket), server_->tls.context()),
          deadline_(server_->ioc),
          watch_(stream_.socket()),
          remote_(remote) {
        // Without an SSL object (out of memory) start() closes at once.
        if (SSL* ssl = stream_.native_handle()) ServerTls::reportErrorsTo(ssl, &certError_);
        server_->sessions.insert(this);
    }
    ~Session() override {
        release();
        server_->sessionGone(this);
    }

    void start() {
        if (!stream_.native_handle()) return close(CloseReason::noTls);
        setDeadline(Clock::now() + server_->options.handshakeTimeout);
        // Peek at the first bytes: a browser pointed at http:// gets a plain
        // answer instead of a failed handshake.
        stream_.socket().async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](beast::error_code ec) { self->onFirstBytes(ec); });
    }

    // Called at shutdown: idle connections close now, busy ones after their
    // reply (which then says "close").
    void closeIfIdle() {
        if (!holdsRequest()) close(CloseReason::shutdown);
    }

  private:
    enum class Phase : std::uint8_t {
        sniffing,         // waiting for the first bytes: TLS or plain HTTP
        handshake,        // TLS handshake
        plainReply,       // answering plain HTTP, then closing
        idle,             // kept alive, waiting for the next request; may be evicted
        readingHead,      // a request's head
        sendingContinue,  // 100 Continue before the body
        readingBody,      // up to the route's limit
        handling,         // the handler runs (on a lane, under the client-gone watch)
        writing,          // the reply
        closingTls,       // close_notify out, the peer's awaited briefly
        closed,           // the socket is closed; steps still queued fail on it
    };

    // Phases never leave `closed`: a step that completes after a close
    // finds the socket closed and ends there.
    void enter(Phase p) {
        if (phase_ != Phase::closed) phase_ = p;
    }
    bool holdsRequest() const {
        return phase_ != Phase::sniffing && phase_ != Phase::handshake && phase_ != Phase::idle &&
               phase_ != Phase::closed;
    }
    bool timedOut() const { return phase_ == Phase::closed && reason_ == CloseReason::timeout; }

    // Closes the kept-alive connection waiting longest, to make room.
    void evict() override { close(CloseReason::evicted); }

    // One deadline per connection for whatever step runs now; when it
    // passes, the socket is closed and the pending step fails. Each deadline
    // has a generation: an expiry already queued when a step moved on (data
    // and the expiry in the same reactor round) finds a newer generation and
    // does nothing, so it can never cut a later step short.
    void setDeadline(Clock::time_point when, CloseReason onExpiry = CloseReason::timeout) {
        const auto generation = ++deadlineGeneration_;
        deadline_.expires_at(when);
        deadline_.async_wait([weak = weak_from_this(), generation, onExpiry](beast::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->deadlineGeneration_ != generation) return;
            self->close(onExpiry);
        });
    }
    void clearDeadline() {
        ++deadlineGeneration_;
        deadline_.cancel();
    }

    void onFirstBytes(beast::error_code ec) {
        if (ec) return handshakeFailed(timedOut() ? "i/o timeout" : handshakeErrorText(ec));
        unsigned char peek[8];
        ssize_t n = ::recv(stream_.socket().native_handle(), peek, sizeof peek, MSG_PEEK);
        if (n > 0 && looksLikePlainHttp(peek, static_cast<std::size_t>(n))) {
            static const std::string reply =
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            out_ = reply;
            enter(Phase::plainReply);
            asio::async_write(stream_.socket(), asio::buffer(out_),
                              [self = shared_from_this()](beast::error_code, std::size_t) {
                                  self->close(CloseReason::plainHttp);
                              });
            return;
        }
        enter(Phase::handshake);
        stream_.async_handshake([self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onHandshake(ec);
        });
    }

    void onHandshake(beast::error_code ec) {
        if (ec) {
            std::string why = !certError_.empty() ? certError_
                              : timedOut()        ? std::string("i/o timeout")
                                                  : handshakeErrorText(ec);
            return handshakeFailed(why);
        }
        readRequest(true);
    }

    void handshakeFailed(const std::string& why) {
        if (!server_->shuttingDown)
            logLine("http: TLS handshake error from " + endpointText() + ": " + why);
        close(CloseReason::handshakeFailed);
    }

    std::string endpointText() const {
        return remote_.address().to_string() + ":" + std::to_string(remote_.port());
    }

    void readRequest(bool first) {
        if (server_->shuttingDown) return close(CloseReason::shutdown);
        if (!first && buffer_.size() == 0 && !stream_.hasBufferedInput()) {
            // Wait for the next request under the idle deadline without
            // holding a buffer: an idle connection keeps no memory of its own.
            buffer_.shrink_to_fit();
            out_.clear();
            out_.shrink_to_fit();
            setDeadline(Clock::now() + server_->options.idleTimeout);
            enter(Phase::idle);
            enterIdle();
            stream_.socket().async_wait(tcp::socket::wait_read,
                                        [self = shared_from_this()](beast::error_code ec) {
                                            self->leaveIdle();
                                            if (ec) return self->close(CloseReason::readFailed);
                                            self->readHeader();
                                        });
            return;
        }
        readHeader();
    }

    void readHeader() {
        if (server_->shuttingDown) return close(CloseReason::shutdown);
        enter(Phase::readingHead);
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
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || timedOut() ||
            ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            ec == asio::ssl::error::stream_truncated)
            return close(CloseReason::peerClosed);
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
            !host.empty() && !server_->options.hosts.accepts(host, server_->tls.names()))
            return refuse(421, misdirectedText(host));

        route_ = server_->router.match(request_);
        const std::size_t limit = route_.bodyLimit();
        bool hasBody = !parser_->is_done();
        if (hasBody && limit > 0) {
            if (auto expect = request_.header("Expect");
                expect && beast::iequals(*expect, "100-continue")) {
                continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
                enter(Phase::sendingContinue);
                setDeadline(requestStart_ + server_->options.readTimeout);
                asio::async_write(
                    stream_, asio::buffer(continue_),
                    [self = shared_from_this(), limit](beast::error_code ec, std::size_t) {
                        if (ec) return self->close(CloseReason::writeFailed);
                        self->readBody(limit);
                    });
                return;
            }
            return readBody(limit);
        }
        // A body that no handler reads is left unread; the connection then
        // closes after the reply rather than parse it as the next request.
        runHandler(hasBody);
    }

    void readBody(std::size_t limit) {
        enter(Phase::readingBody);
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
        if (ec && ec != bhttp::error::need_buffer) return close(CloseReason::readFailed);
        std::size_t got = limit - parser_->get().body().size;
        request_.body.resize(got);
        const bool bodyLeft = !parser_->is_done();
        if (bodyLeft) request_.bodyTruncated = true;
        runHandler(bodyLeft);
    }

    // `bodyLeft`: part of the body was not read, so the connection cannot
    // carry another request.
    void runHandler(bool bodyLeft) {
        clearDeadline();
        enter(Phase::handling);
        keepAlive_ = parser_->keep_alive() && !bodyLeft;
        head_ = request_.method == "HEAD";
        WorkerPool* lane = route_.lane();
        if (!lane) return writeResponse(dispatch(route_, request_));
        request_.cancel = std::make_shared<Cancel>();
        watch_.start(request_.cancel, shared_from_this());
        auto job = [self = shared_from_this(), route = route_,
                    req = std::move(request_)]() mutable {
            Response w = self->dispatch(route, req);
            auto& ioc = self->server_->ioc;
            asio::post(ioc, [self = std::move(self), w = std::move(w)]() mutable {
                self->watch_.stop();
                self->writeResponse(std::move(w));
            });
        };
        if (!lane->submit(std::move(job))) {
            watch_.stop();
            Response w;
            securityHeaders(w);
            plainError(w, "Service Unavailable", 503);
            keepAlive_ = false;
            writeResponse(std::move(w));
        }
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
        keepAlive_ = false;
        head_ = false;
        Response w;
        securityHeaders(w);
        plainError(w, text, status);
        writeResponse(std::move(w));
    }

    void writeResponse(Response w) {
        enter(Phase::writing);
        if (server_->shuttingDown) keepAlive_ = false;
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
        // A kept-alive connection keeps no record-sized buffer while idle.
        if (out_.capacity() > 2 * smallBody) out_ = std::string();
        out_.clear();
        response_ = Response{};
        if (ec) return close(CloseReason::writeFailed);
        if (!keepAlive_ || server_->shuttingDown) return closeTls(CloseReason::done);
        parser_.reset();
        request_ = Request{};
        readRequest(false);
    }

    // Sends close_notify, but does not wait long for the peer's: the wait's
    // end is no timeout, the connection ends for `why` either way.
    void closeTls(CloseReason why) {
        enter(Phase::closingTls);
        setDeadline(Clock::now() + std::chrono::seconds(1), why);
        stream_.async_shutdown(
            [self = shared_from_this(), why](beast::error_code, std::size_t) { self->close(why); });
    }

    // The one way a connection closes. It is counted for its first reason;
    // the steps still queued then fail on the closed socket and call here
    // again, which only finds it closed.
    void close(CloseReason why) {
        if (phase_ != Phase::closed) {
            phase_ = Phase::closed;
            reason_ = why;
            server_->closes.add(why);
        }
        clearDeadline();
        beast::error_code ec;
        auto& sock = stream_.socket();
        if (sock.is_open()) {
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        }
        // Closed, the connection no longer counts against the caps.
        release();
    }

    std::shared_ptr<Listener> server_;
    TlsStream stream_;
    asio::steady_timer deadline_;
    ClientGoneWatch watch_;
    beast::flat_buffer buffer_{16 * 1024 + 4096};
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    Request request_;
    Router::Match route_;  // of request_, matched once its head is read
    std::string out_;
    Response response_;  // a large reply being written
    std::string continue_;
    std::string certError_;
    tcp::endpoint remote_;
    Clock::time_point requestStart_;
    std::uint64_t deadlineGeneration_ = 0;
    Phase phase_ = Phase::sniffing;
    CloseReason reason_ = CloseReason::done;  // once closed
    // The reply being made: whether the connection stays open after it, and
    // whether it goes without its body (HEAD).
    bool keepAlive_ = false;
    bool head_ = false;
};

}  // namespace

// The server's handle on its listener: a type server.h names without
// showing what it holds.
struct Server::Impl : Listener {
    using Listener::Listener;
};

Expected<void> Listener::listen() {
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

void Listener::accept() {
    if (shuttingDown) return;
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        self->onAccept(ec, std::move(socket));
    });
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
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
    switch (admission.consider(remote.address())) {
        case Admission::Verdict::admitted:
            // Replies go out in one write; do not let Nagle hold them back.
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(shared_from_this(), std::move(socket), remote)->start();
            break;
        case Admission::Verdict::addressFull:
            socket.close(ignored);
            closes.add(CloseReason::addressCap);
            break;
        case Admission::Verdict::full:
            socket.close(ignored);
            closes.add(CloseReason::overallCap);
            break;
    }
    accept();
}

std::size_t connectionCap(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t reserved = 128, least = 32, most = 1024;
    if (descriptorLimit < reserved + least) return least;
    return static_cast<std::size_t>(std::min(descriptorLimit - reserved, most));
}

void Listener::sessionGone(Session* s) {
    sessions.erase(s);
    maybeFinishShutdown();
}

void Listener::maybeFinishShutdown() {
    if (shuttingDown && sessions.empty()) finishShutdown();
}

// Runs the shutdown's completion once, whichever comes first: the last
// session gone or the grace period over.
void Listener::finishShutdown() {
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

CloseCounts Server::closes() const {
    return impl_->closes.snapshot();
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

// A TLS stream that runs OpenSSL directly on a non-blocking socket.
//
// Why not asio::ssl::stream: it keeps two 17 KiB record buffers and a 34 KiB
// BIO pair per connection for the connection's whole life. Here OpenSSL reads
// the socket itself and, with SSL_MODE_RELEASE_BUFFERS, frees its buffers
// while a connection is idle, so a kept-alive connection costs a few KiB.
// When OpenSSL wants the socket readable or writable we wait for that on the
// reactor and try again: no thread ever blocks.
//
// Writing, OpenSSL puts its records into an outgoing buffer of the stream
// (TlsOutgoing) and the stream sends them with one system call: a reply's
// head and body, two or three records, leave together rather than one send
// (and on the loopback one delivery) per record. The buffer holds at most
// 72 KiB and is freed once sent, so an idle connection holds none.
//
// Meets Asio's AsyncReadStream and AsyncWriteStream (read_some uses the first
// non-empty buffer of a sequence; write_some takes several while they fit).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <memory>
#include <string>

#include <sys/socket.h>

namespace tui::http {

// What OpenSSL has written for the socket and not yet sent.
struct TlsOutgoing {
    // A write stops taking more plaintext where its records would pass
    // this, and OpenSSL's writes past it are refused (it makes them again
    // once the rest is sent). Room for Asio's largest write (64 KiB) as
    // records, with a reply's head before it.
    static constexpr std::size_t limit = 72 * 1024;
    // Most a record adds to its plaintext (header, tag, MAC and padding).
    static constexpr std::size_t recordOverhead = 512;
    static constexpr std::size_t maxRecordPlaintext = 16 * 1024;

    std::string bytes;
    std::size_t sent = 0;

    bool pending() const { return sent < bytes.size(); }
};

// A BIO that appends OpenSSL's writes to `out`; null when out of memory.
BIO* newOutgoingBio(TlsOutgoing& out);

class TlsStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using tcp = boost::asio::ip::tcp;

    TlsStream(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        if (!ssl_) return;
        BIO* out = newOutgoingBio(out_);
        if (!out || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
            BIO_free(out);
            ssl_.reset();  // start-up sees no SSL object and closes
            return;
        }
        // Reads go to the socket; writes to the outgoing buffer, which never
        // blocks, so one SSL_write puts all of a buffer's records there at
        // once, with OpenSSL's own record buffer taken and freed once.
        SSL_set0_wbio(ssl_.get(), out);
        SSL_clear_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
        // Read what the socket holds, not a record header and then its
        // body: one read per request instead of two.
        SSL_set_read_ahead(ssl_.get(), 1);
        SSL_set_accept_state(ssl_.get());
    }
    // OpenSSL's BIO points into this object.
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_.get(); }

    // True when OpenSSL holds bytes read from the socket and not yet handed
    // out (decrypted or not): the next read needs no wait for the socket.
    bool hasBufferedInput() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

    template <typename Token>
    auto async_handshake(Token&& token) {
        return run(Handshake{}, boost::asio::const_buffer(), std::forward<Token>(token));
    }

    template <typename Token>
    auto async_shutdown(Token&& token) {
        return run(Shutdown{}, boost::asio::const_buffer(), std::forward<Token>(token));
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return run(Read{}, firstNonEmpty<boost::asio::mutable_buffer>(buffers),
                   std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return run(Write{}, gather(buffers), std::forward<Token>(token));
    }

  private:
    // Callers may pass sequences whose leading buffers are already used up
    // (Asio's write of a two-buffer array does); an empty one would read as
    // "nothing moved" and end their loop early.
    template <typename Buffer, typename Sequence>
    static Buffer firstNonEmpty(const Sequence& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer b = *it;
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    // The non-empty buffers of one write, in order, as many as fit in the
    // outgoing buffer's limit (the first whatever its size).
    struct Gathered {
        std::array<boost::asio::const_buffer, 4> buffers;
        std::size_t count = 0;
        std::size_t outgoing = 0;  // their size as records, at most
    };

    template <typename Sequence>
    static Gathered gather(const Sequence& buffers) {
        Gathered g;
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != end && g.count < g.buffers.size(); ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            const std::size_t size = outgoingSize(b.size());
            if (g.count > 0 && g.outgoing + size > TlsOutgoing::limit) break;
            g.buffers[g.count++] = b;
            g.outgoing += size;
        }
        return g;
    }

    static std::size_t outgoingSize(std::size_t plaintext) {
        const std::size_t records = plaintext / TlsOutgoing::maxRecordPlaintext + 1;
        return plaintext + records * TlsOutgoing::recordOverhead;
    }

    struct Handshake {};
    struct Shutdown {};
    struct Read {};
    struct Write {};

    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    // One step of OpenSSL: the bytes moved, or what to wait for, or an error.
    enum class Want { done, read, write, failed };

    template <typename Kind, typename Buffer>
    Want step(Kind, Buffer buf, std::size_t& moved, boost::system::error_code& ec) {
        if (!ssl_) {
            ec = boost::asio::error::no_memory;
            return Want::failed;
        }
        // OpenSSL holds the descriptor's number, not the socket. Once the
        // socket is closed (a deadline passed while this step was queued) that
        // number may already name another connection, file or pipe.
        if (!socket_.is_open()) {
            ec = boost::asio::error::bad_descriptor;
            return Want::failed;
        }
        ERR_clear_error();
        errno = 0;
        int r;
        if constexpr (std::is_same_v<Kind, Read>) {
            if (buf.size() == 0) return Want::done;
            r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &moved);
        } else if constexpr (std::is_same_v<Kind, Write>) {
            if (buf.count == 0) return Want::done;
            out_.bytes.reserve(out_.bytes.size() + std::min(buf.outgoing, TlsOutgoing::limit));
            for (std::size_t i = 0; i < buf.count; ++i) {
                std::size_t n = 0;
                r = SSL_write_ex(ssl_.get(), buf.buffers[i].data(), buf.buffers[i].size(), &n);
                // A buffer that did not fit whole is written again, from its
                // start, by the next call (OpenSSL wants the same bytes then).
                if (r != 1 && moved > 0) return Want::done;
                if (r != 1) break;
                moved += n;
            }
        } else if constexpr (std::is_same_v<Kind, Handshake>) {
            r = SSL_do_handshake(ssl_.get());
        } else {
            r = SSL_shutdown(ssl_.get());
            // 0: our close_notify went out; we do not wait for the peer's.
            if (r == 0) r = 1;
        }
        if (r == 1) return Want::done;
        int err = SSL_get_error(ssl_.get(), r);
        switch (err) {
            case SSL_ERROR_WANT_READ:
                return Want::read;
            case SSL_ERROR_WANT_WRITE:
                return Want::write;
            case SSL_ERROR_ZERO_RETURN:
                ec = boost::asio::error::eof;
                return Want::failed;
            case SSL_ERROR_SYSCALL: {
                int e = errno;
                if (ERR_peek_error() != 0) break;
                if (e == EAGAIN || e == EWOULDBLOCK) return Want::read;
                ec = e == 0 ? boost::system::error_code(boost::asio::ssl::error::stream_truncated)
                            : boost::system::error_code(e, boost::system::system_category());
                return Want::failed;
            }
            default:
                break;
        }
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        ec = boost::system::error_code(static_cast<int>(code ? code : 1),
                                       boost::asio::error::get_ssl_category());
        return Want::failed;
    }

    // Sends what OpenSSL has written: done once all of it is out (the buffer
    // then freed), write to wait for room in the socket, or failed.
    Want flush(boost::system::error_code& ec) {
        while (out_.pending()) {
            if (!socket_.is_open()) {
                ec = boost::asio::error::bad_descriptor;
                dropOutgoing();
                return Want::failed;
            }
            const ssize_t n = ::send(socket_.native_handle(), out_.bytes.data() + out_.sent,
                                     out_.bytes.size() - out_.sent, MSG_NOSIGNAL);
            if (n > 0) {
                out_.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                return Want::write;
            } else {
                ec = boost::system::error_code(errno, boost::system::system_category());
                dropOutgoing();
                return Want::failed;
            }
        }
        dropOutgoing();
        return Want::done;
    }

    void dropOutgoing() {
        if (out_.bytes.capacity() > 0) std::string().swap(out_.bytes);
        out_.sent = 0;
    }

    // After a failed step: what OpenSSL wrote (an alert telling the peer
    // why) goes out if the socket takes it now; nothing waits for it.
    void sendAlertIfAny() {
        boost::system::error_code ignored;
        if (out_.pending()) flush(ignored);
        dropOutgoing();
    }

    template <typename Kind, typename Buffer, typename Token>
    auto run(Kind kind, Buffer buf, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, kind, buf, started = false, waiting = false, flushing = false, then = Want::done,
             moved = std::size_t{0}](auto& self, boost::system::error_code ec = {}) mutable {
                // Never complete inside the initiating call: callers may not
                // expect their handler to run before it returns.
                if (!started) {
                    started = true;
                    return boost::asio::post(socket_.get_executor(), std::move(self));
                }
                if (waiting && ec) {
                    dropOutgoing();
                    return self.complete(ec, 0);
                }
                waiting = false;
                for (;;) {
                    if (!flushing) {
                        moved = 0;
                        then = step(kind, buf, moved, ec);
                        if (then == Want::failed) {
                            sendAlertIfAny();
                            return self.complete(ec, 0);
                        }
                    }
                    // What OpenSSL wrote goes out first: a reply before its
                    // completion, a handshake flight before the wait for
                    // the peer's answer to it.
                    const bool wrote = out_.pending();
                    flushing = true;
                    switch (flush(ec)) {
                        case Want::failed:
                            return self.complete(ec, 0);
                        case Want::write:
                            waiting = true;
                            return socket_.async_wait(tcp::socket::wait_write, std::move(self));
                        default:
                            break;
                    }
                    flushing = false;
                    switch (then) {
                        case Want::done:
                            return self.complete({}, moved);
                        case Want::read:
                            waiting = true;
                            return socket_.async_wait(tcp::socket::wait_read, std::move(self));
                        case Want::write:
                            // The outgoing buffer was full and is empty now:
                            // step again. Anything else wanting the socket
                            // writable waits for it.
                            if (wrote) continue;
                            waiting = true;
                            return socket_.async_wait(tcp::socket::wait_write, std::move(self));
                        case Want::failed:
                            break;
                    }
                    return self.complete(ec, 0);
                }
            },
            token, socket_);
    }

    tcp::socket socket_;
    TlsOutgoing out_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace tui::http

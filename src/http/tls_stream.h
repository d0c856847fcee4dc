// A TLS stream that runs OpenSSL directly on a non-blocking socket.
//
// Why not asio::ssl::stream: it keeps two 17 KiB record buffers and a 34 KiB
// BIO pair per connection for the connection's whole life. Here OpenSSL reads
// and writes the socket itself and, with SSL_MODE_RELEASE_BUFFERS, frees its
// buffers while a connection is idle, so a kept-alive connection costs a few
// KiB. When OpenSSL wants the socket readable or writable we wait for that on
// the reactor and try again: no thread ever blocks.
//
// Meets Asio's AsyncReadStream and AsyncWriteStream (read_some/write_some use
// the first non-empty buffer of a sequence, which is all they must do).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <memory>

namespace tui::http {

class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using tcp = boost::asio::ip::tcp;

    TlsStream(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        if (ssl_) {
            SSL_set_fd(ssl_.get(), socket_.native_handle());
            SSL_set_accept_state(ssl_.get());
        }
    }

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_.get(); }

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
        return run(Write{}, firstNonEmpty<boost::asio::const_buffer>(buffers),
                   std::forward<Token>(token));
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
            if (buf.size() == 0) return Want::done;
            r = SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &moved);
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
            case SSL_ERROR_WANT_READ: return Want::read;
            case SSL_ERROR_WANT_WRITE: return Want::write;
            case SSL_ERROR_ZERO_RETURN: ec = boost::asio::error::eof; return Want::failed;
            case SSL_ERROR_SYSCALL: {
                int e = errno;
                if (ERR_peek_error() != 0) break;
                if (e == EAGAIN || e == EWOULDBLOCK) return Want::read;
                ec = e == 0 ? boost::system::error_code(boost::asio::ssl::error::stream_truncated)
                            : boost::system::error_code(e, boost::system::system_category());
                return Want::failed;
            }
            default: break;
        }
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        ec = boost::system::error_code(static_cast<int>(code ? code : 1),
                                       boost::asio::error::get_ssl_category());
        return Want::failed;
    }

    template <typename Kind, typename Buffer, typename Token>
    auto run(Kind kind, Buffer buf, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, kind, buf, started = false, waiting = false](
                auto& self, boost::system::error_code ec = {}) mutable {
                // Never complete inside the initiating call: callers may not
                // expect their handler to run before it returns.
                if (!started) {
                    started = true;
                    return boost::asio::post(socket_.get_executor(), std::move(self));
                }
                if (waiting && ec) return self.complete(ec, 0);
                waiting = false;
                std::size_t moved = 0;
                switch (step(kind, buf, moved, ec)) {
                    case Want::done: return self.complete({}, moved);
                    case Want::failed: return self.complete(ec, 0);
                    case Want::read:
                        waiting = true;
                        return socket_.async_wait(tcp::socket::wait_read, std::move(self));
                    case Want::write:
                        waiting = true;
                        return socket_.async_wait(tcp::socket::wait_write, std::move(self));
                }
            },
            token, socket_);
    }

    tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace tui::http

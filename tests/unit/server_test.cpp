// The server and its TLS stream against a real client on the loopback, with
// a test certificate made in memory. The test owns the I/O thread, so it can
// hold it up to put two events into one reactor round.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "http/replies.h"
#include "http/router.h"
#include "http/tls_cert.h"
#include "http/tls_stream.h"
#include "http/worker_pool.h"
#include "wait_until.h"

namespace tui::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A self-signed P-256 certificate for localhost (and, as alternative names,
// nas.home.arpa and *.wild.example), written as ssl.crt and ssl.key into a
// fresh directory.
class TestCertificate {
  public:
    TestCertificate() {
        char tmpl[] = "/tmp/server-test-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                  "DNS:nas.home.arpa,DNS:*.wild.example");
        X509_add_ext(cert, alt, -1);
        X509_EXTENSION_free(alt);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(certFile().c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyFile().c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TestCertificate() { fs::remove_all(dir); }

    std::string certFile() const { return (dir / "ssl.crt").string(); }
    std::string keyFile() const { return (dir / "ssl.key").string(); }

  private:
    fs::path dir;
};

// A plain TCP connection to the loopback, without TLS.
UniqueFd rawConnect(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// A blocking TLS client for one connection.
class Client {
  public:
    explicit Client(std::uint16_t port)
        : ctx_(SSL_CTX_new(TLS_client_method())), fd_(rawConnect(port)) {
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_.get());
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake");
    }
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1 || n != bytes.size())
            throw std::runtime_error("send");
    }
    // Up to and including the first `end` (one reply on a kept-alive
    // connection).
    std::string readUntil(std::string_view end) {
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while (out.find(end) == std::string::npos && SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1)
            out.append(buf, n);
        return out;
    }
    // Says goodbye as a polite client does, with close_notify.
    void closeNotify() { SSL_shutdown(ssl_); }
    // Everything until the server closes (requests here say "close").
    std::string readAll() {
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) out.append(buf, n);
        return out;
    }

  private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    UniqueFd fd_;
};

// What a plain connection reads until the server closes it.
std::string rawReadAll(int fd) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
}

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}
std::string body(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A server on an ephemeral loopback port with its I/O thread.
class ServerTest : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        options.certFile = cert.certFile();
        options.keyFile = cert.keyFile();
        server = std::make_unique<Server>(ioc, router, options);
        ASSERT_TRUE(server->listen());
        io = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        if (!io.joinable()) return;
        asio::post(ioc, [this] { server->shutdown(100ms, [this] { ioc.stop(); }); });
        io.join();
    }
    std::string get(const std::string& path) {
        Client c(server->port());
        c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        return c.readAll();
    }

    TestCertificate cert;
    WorkerPool lane{1, 8};
    Router router;
    asio::io_context ioc{1};
    std::unique_ptr<Server> server;
    std::thread io;
};

void hello(const Request&, Response& w) {
    plainError(w, "hello", 200);
}

// A second request in a TLS record of its own that arrives with the first:
// the stream reads both records from the socket at once, and the second is
// answered without waiting for more from the socket.
TEST_F(ServerTest, PipelinedRequestInItsOwnRecordIsAnswered) {
    router.handle("/", hello);
    start();
    Client c(server->port());
    // Both records are in the socket before the server reads either.
    asio::post(ioc, [] { std::this_thread::sleep_for(300ms); });
    std::this_thread::sleep_for(50ms);
    c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string replies = c.readAll();
    std::size_t answered = 0;
    for (auto at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200 OK", at + 1))
        ++answered;
    EXPECT_EQ(answered, 2u) << replies;
}

TEST_F(ServerTest, DeadlineQueuedWhenDataArrivesDoesNotCloseTheConnection) {
    router.handle("/", hello);
    ServerOptions options;
    options.readHeaderTimeout = 300ms;
    start(options);
    Client c(server->port());
    c.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);  // the server reads it and waits for more
    // Hold the I/O thread past the header deadline while the rest of the
    // request arrives: the next reactor round then finds the data and the
    // expiry together, and the data's step runs first. The request was read
    // in time; the expiry that was already queued must not cut its reply.
    asio::post(ioc, [] { std::this_thread::sleep_for(600ms); });
    std::this_thread::sleep_for(100ms);
    c.send("Host: localhost\r\nConnection: close\r\n\r\n");
    const std::string reply = c.readAll();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(reply), "hello\n");
}

TEST_F(ServerTest, HandlerExceptionIsA500AndTheServiceGoesOn) {
    auto fails = [](const Request&, Response& w) {
        w.body = "half a reply";
        throw std::runtime_error("handler failed");
    };
    router.handle("/lane", fails, RouteOptions().on(lane));
    router.handle("/inline", fails);
    router.handle("/ok", hello, RouteOptions().on(lane));
    start();
    for (const char* path : {"/lane", "/inline"}) {
        const std::string reply = get(path);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error") << path;
        EXPECT_EQ(body(reply), "Internal Server Error\n") << path;
        EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << path;
    }
    EXPECT_EQ(body(get("/ok")), "hello\n");
}

// The Host check before routing: names of the certificate served (wildcards
// as TLS matches them), of the owner's list, of the extra rule (the tunnel's),
// IP literals and localhost pass; anything else is 421 naming the name, and
// the route never runs.
TEST_F(ServerTest, HostOutsideTheKnownNamesIsMisdirected) {
    std::atomic<int> served{0};
    router.handle("/", [&](const Request&, Response& w) {
        ++served;
        plainError(w, "hello", 200);
    });
    ServerOptions options;
    options.hosts = HostCheck({"nas.example.org"},
                              [](std::string_view name) { return name == "far.example.com"; });
    start(options);
    struct Case {
        std::string host;  // empty: no Host header
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:38083", true},
        {"[::1]:38083", true},
        {"[FE80::1]", true},
        {"localhost", true},
        {"LocalHost.:38083", true},
        {"nas.home.arpa", true},         // the certificate's alternative name
        {"NAS.HOME.ARPA.:443", true},    // case and trailing dot
        {"box.wild.example", true},      // its wildcard, one label
        {"nas.example.org:1234", true},  // the owner's list
        {"far.example.com", true},       // the extra rule
        {"", true},                      // HTTP/1.0: came to one of our addresses
        {"a.b.wild.example", false},     // a wildcard takes one label only
        {"wild.example", false},
        {"rebind.attacker.example:38083", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"::1", false},  // IPv6 without brackets
        {"localhost:80x", false},
        {"[::1", false},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        Client client(server->port());
        const std::string request =
            c.host.empty() ? "GET / HTTP/1.0\r\n" : "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n";
        client.send(request + "Connection: close\r\n\r\n");
        const std::string reply = client.readAll();
        if (c.accepted) {
            ++accepted;
            EXPECT_EQ(body(reply), "hello\n") << c.host;
            continue;
        }
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 421 Misdirected Request") << c.host;
        EXPECT_NE(body(reply).find("\"" + c.host + "\""), std::string::npos) << body(reply);
        EXPECT_NE(body(reply).find("HOSTS="), std::string::npos);
        EXPECT_NE(body(reply).find("Denne siden"), std::string::npos);
        EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
    EXPECT_EQ(served.load(), accepted);
}

// Each way a connection ends is counted once, for its own reason: the caps,
// an eviction and a timeout are told apart.
TEST_F(ServerTest, ClosesAreCountedByReason) {
    using R = CloseReason;
    router.handle("/", hello);
    const std::string keptAlive = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Case {
        const char* name;
        std::function<void(ServerOptions&)> options;
        // Runs the client side; `port` is the server's.
        std::function<void(std::uint16_t port)> client;
        std::vector<CloseReason> closes;  // every close, in any order
    };
    const Case cases[] = {
        {"reply without keep-alive",
         nullptr,
         [&](std::uint16_t port) {
             Client c(port);
             c.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
             EXPECT_EQ(body(c.readAll()), "hello\n");
         },
         {R::done}},
        {"reply without keep-alive, the client silent past the goodbye's wait",
         nullptr,
         [&](std::uint16_t port) {
             Client c(port);
             c.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
             EXPECT_EQ(body(c.readAll()), "hello\n");
             std::this_thread::sleep_for(1200ms);
         },
         {R::done}},
        {"client leaves where a request could start",
         nullptr,
         [&](std::uint16_t port) {
             Client c(port);
             c.send(keptAlive);
             c.readUntil("hello\n");
             c.closeNotify();
         },
         {R::peerClosed}},
        {"plain HTTP on the TLS port",
         nullptr,
         [](std::uint16_t port) {
             UniqueFd fd = rawConnect(port);
             ASSERT_EQ(::write(fd.get(), "GET / HTTP/1.1\r\n\r\n", 18), 18);
             EXPECT_EQ(statusLine(rawReadAll(fd.get())), "HTTP/1.0 400 Bad Request");
         },
         {R::plainHttp}},
        {"handshake refused",
         nullptr,
         [](std::uint16_t port) {
             UniqueFd fd = rawConnect(port);
             const unsigned char junk[] = {0x16, 0x09, 0x09, 0x00, 0x04, 1, 2, 3, 4};
             ASSERT_EQ(::write(fd.get(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
             rawReadAll(fd.get());
         },
         {R::handshakeFailed}},
        {"header deadline",
         [](ServerOptions& o) { o.readHeaderTimeout = 100ms; },
         [](std::uint16_t port) {
             Client c(port);
             c.send("GET / HTTP/1.1\r\n");
             EXPECT_EQ(c.readAll(), "");
         },
         {R::timeout}},
        {"handshake deadline",
         [](ServerOptions& o) { o.handshakeTimeout = 100ms; },
         [](std::uint16_t port) { rawReadAll(rawConnect(port).get()); },
         {R::timeout}},
        {"past the address's cap",
         [](ServerOptions& o) { o.maxPerAddress = 1; },
         [](std::uint16_t port) {
             Client held(port);
             EXPECT_EQ(rawReadAll(rawConnect(port).get()), "");
             held.closeNotify();
         },
         {R::addressCap, R::peerClosed}},
        {"at the overall cap, none idle",
         [](ServerOptions& o) { o.maxConnections = 1; },
         [](std::uint16_t port) {
             Client busy(port);  // handshake done: reading its first request
             EXPECT_EQ(rawReadAll(rawConnect(port).get()), "");
             busy.closeNotify();
         },
         {R::overallCap, R::peerClosed}},
        {"at the overall cap, the idle one makes room",
         [](ServerOptions& o) { o.maxConnections = 1; },
         [&](std::uint16_t port) {
             Client idle(port);
             idle.send(keptAlive);
             idle.readUntil("hello\n");
             Client next(port);
             EXPECT_EQ(idle.readAll(), "");
             next.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
             EXPECT_EQ(body(next.readAll()), "hello\n");
         },
         {R::evicted, R::done}},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        options.certFile = cert.certFile();
        options.keyFile = cert.keyFile();
        if (c.options) c.options(options);
        asio::io_context context{1};
        Server s(context, router, options);
        ASSERT_TRUE(s.listen());
        std::thread thread([&] { context.run(); });
        c.client(s.port());

        CloseCounts want;
        for (CloseReason r : c.closes) ++want.byReason[static_cast<std::size_t>(r)];
        waitUntil([&] { return s.closes().byReason == want.byReason; }, 5s);
        const CloseCounts got = s.closes();
        for (std::size_t i = 0; i < closeReasonCount; ++i)
            EXPECT_EQ(got.byReason[i], want.byReason[i])
                << c.name << ": " << closeReasonName(static_cast<CloseReason>(i));
        asio::post(context, [&] { s.shutdown(100ms, [&] { context.stop(); }); });
        thread.join();
    }
}

// At shutdown a connection waiting for its next request closes at once.
TEST_F(ServerTest, ShutdownClosesTheIdleAndCountsIt) {
    router.handle("/", hello);
    start();
    Client c(server->port());
    c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.readUntil("hello\n");
    std::atomic<bool> done{false};
    asio::post(ioc, [&] { server->shutdown(5s, [&] { done = true; }); });
    EXPECT_EQ(c.readAll(), "");
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 2s));
    EXPECT_EQ(server->closes()[CloseReason::shutdown], 1u);
}

// The parsed pair is reused while neither file changes, and read again once
// either is replaced: a new certificate, or a key that does not match it.
TEST(CertificateCache, ReadsAgainOnlyWhenAFileChanges) {
    TestCertificate served, next;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    CertificateCache cache(served.certFile(), served.keyFile());
    // The leaf a connection gets, or the error.
    auto leaf = [&]() -> Expected<X509*> {
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        if (auto r = cache.use(ssl.get()); !r) return std::unexpected(r.error());
        return SSL_get_certificate(ssl.get());  // the cache holds it on
    };
    auto pem = [](const std::string& path) {
        std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
        return std::unique_ptr<X509, decltype(&X509_free)>(
            PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    };

    auto first = leaf();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(X509_cmp(*first, pem(served.certFile()).get()), 0);
    EXPECT_EQ(*leaf(), *first);  // the same object: nothing read again

    // A new certificate whose key is still the old one fails until the key
    // follows it.
    const std::string oldKey = served.keyFile() + ".old";
    fs::copy_file(served.keyFile(), oldKey);
    fs::rename(next.certFile(), served.certFile());
    auto mismatched = leaf();
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().text().rfind("tls: private key does not match public key", 0), 0u)
        << mismatched.error().text();
    fs::rename(next.keyFile(), served.keyFile());
    auto second = leaf();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(X509_cmp(*second, pem(served.certFile()).get()), 0);
    EXPECT_EQ(*leaf(), *second);

    // A missing key is the read's error; the last good pair is not served
    // in its place, and the key put back is read again.
    const std::string newKey = served.keyFile() + ".new";
    fs::copy_file(served.keyFile(), newKey);
    fs::remove(served.keyFile());
    auto missing = leaf();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + served.keyFile() + ": No such file or directory");
    fs::rename(newKey, served.keyFile());
    auto back = leaf();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(X509_cmp(*back, pem(served.certFile()).get()), 0);
    // The old key in its place again: read, and refused.
    fs::rename(oldKey, served.keyFile());
    EXPECT_FALSE(leaf());
}

TEST(Server, ConnectionCapFromDescriptorLimit) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 32},      {64, 32},      {160, 32},
        {161, 33},    {168, 40},     {1024, 896},
        {1152, 1024}, {20000, 1024}, {~std::uint64_t{0}, 1024},
    };
    for (auto [limit, cap] : cases) EXPECT_EQ(connectionCap(limit), cap) << limit;
}

// The TLS stream's steps on a socket that a deadline closed while they were
// queued: the descriptor's number may already belong to something else.
TEST(TlsStream, StepOnAClosedSocketLeavesTheReusedDescriptorAlone) {
    enum class Op { read, write, handshake };
    for (Op op : {Op::read, Op::write, Op::handshake}) {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket peer(ioc);
        peer.connect(acceptor.local_endpoint());
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
        TlsStream stream(acceptor.accept(), ctx.get());
        const int number = stream.socket().native_handle();
        stream.socket().close();

        // Something else gets the number: one end of a socket pair with
        // bytes waiting in it.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (pair[1] == number) std::swap(pair[0], pair[1]);
        if (pair[0] != number) {
            ASSERT_EQ(::dup3(pair[0], number, O_CLOEXEC), number);
            ::close(pair[0]);
        }
        UniqueFd reused(number), other(pair[1]);
        ASSERT_EQ(::write(other.get(), "bytes", 5), 5);

        boost::system::error_code got;
        char buf[64];
        auto done = [&](boost::system::error_code ec, std::size_t) { got = ec; };
        if (op == Op::read) stream.async_read_some(asio::buffer(buf), done);
        if (op == Op::write) stream.async_write_some(asio::buffer("reply", 5), done);
        if (op == Op::handshake) stream.async_handshake(done);
        ioc.run();

        EXPECT_EQ(got, asio::error::bad_descriptor) << static_cast<int>(op);
        // Nothing read from it, nothing written to it.
        EXPECT_EQ(::recv(reused.get(), buf, sizeof buf, MSG_DONTWAIT), 5) << static_cast<int>(op);
        EXPECT_EQ(::recv(other.get(), buf, sizeof buf, MSG_DONTWAIT), -1) << static_cast<int>(op);
    }
}

// Writes go through the stream's outgoing buffer and reach the peer whole
// and in order: one buffer larger than that buffer (OpenSSL's refused record
// is made again once the rest is out), and a head and a long body for a peer
// that reads late (the socket fills and the stream waits for room).
TEST(TlsStream, WritesArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        std::size_t head, body;
        bool oneCall;  // one write_some of the body, else async_write of head and body
        std::chrono::milliseconds readLate;
    };
    const Case cases[] = {
        {"one buffer past the outgoing limit", 0, 300 * 1024, true, 0ms},
        {"head and body, read late", 300, 16 * 1024 * 1024, false, 300ms},
    };
    TestCertificate cert;
    for (const Case& c : cases) {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
        ASSERT_EQ(
            SSL_CTX_use_certificate_file(ctx.get(), cert.certFile().c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.keyFile().c_str(), SSL_FILETYPE_PEM),
                  1);
        const std::string head(c.head, 'h');
        std::string body(c.body, '\0');
        // Patterned, so that bytes out of order or repeated show.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);

        std::string received, peerError;
        std::thread peer([&, port = acceptor.local_endpoint().port()] {
            try {
                Client client(port);
                std::this_thread::sleep_for(c.readLate);
                received = client.readAll();
            } catch (const std::exception& e) {
                peerError = e.what();
            }
        });
        TlsStream stream(acceptor.accept(), ctx.get());
        boost::system::error_code got;
        std::size_t written = 0;
        auto closed = [&](boost::system::error_code, std::size_t) { stream.socket().close(); };
        auto done = [&](boost::system::error_code ec, std::size_t n) {
            got = ec;
            written = n;
            stream.async_shutdown(closed);
        };
        stream.async_handshake([&](boost::system::error_code ec, std::size_t) {
            if (ec) return done(ec, 0);
            if (c.oneCall) return stream.async_write_some(asio::buffer(body), done);
            asio::async_write(
                stream, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)},
                done);
        });
        ioc.run();
        peer.join();

        EXPECT_EQ(peerError, "") << c.name;
        EXPECT_FALSE(got) << c.name << ": " << got.message();
        EXPECT_EQ(written, c.head + c.body) << c.name;
        EXPECT_EQ(received.size(), c.head + c.body) << c.name;
        EXPECT_TRUE(received == head + body) << c.name;
    }
}

}  // namespace
}  // namespace tui::http

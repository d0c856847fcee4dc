#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "tunnel/connector/metrics.h"

namespace tui::tunnel {
namespace {

const std::string metric = "cloudflared_tunnel_ha_connections";

TEST(MetricsSum, Table) {
    struct Case {
        std::string name;
        std::string body;
        std::int64_t want;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one", metric + " 4\n", 4},
        {"two lines add", metric + " 2\n" + metric + " 2\n", 4},
        {"labels", metric + "{instance=\"a\"} 3\n", 3},
        {"longer name counts", metric + "_total 5\n", 5},
        {"truncated toward zero", metric + " 3.7\n" + metric + " -1.9\n", 2},
        {"exponent", metric + " 1e2\n", 100},
        {"plus sign", metric + " +2\n", 2},
        {"comment", "# HELP " + metric + " 7\n# TYPE " + metric + " gauge\n" + metric + " 1\n", 1},
        {"name alone", metric + "\n", 0},
        {"not a number", metric + " four\n" + metric + " 1\n", 1},
        {"last word counts", metric + " 9 2\n", 2},
        {"leading space is another name", " " + metric + " 3\n", 0},
        {"other metric", "cloudflared_tunnel_total_requests 50\n", 0},
        {"CRLF and no final LF", metric + " 1\r\n" + metric + " 2", 3},
        {"NaN and Inf add nothing",
         metric + " NaN\n" + metric + " +Inf\n" + metric + " -inf\n" + metric + " 1\n", 1},
        {"out of range adds nothing",
         metric + " 1e19\n" + metric + " -1e300\n" + metric + " 1e400\n" + metric + " 2\n", 2},
        {"largest value fits", metric + " 9223372036854774784\n", 9223372036854774784},
        {"sum past range skips the term",
         metric + " 9223372036854774784\n" + metric + " 9223372036854774784\n",
         9223372036854774784},
        {"tab separated", metric + "\t6\n", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(sumMetrics(c.body), c.want) << c.name;
}

TEST(MetricsSum, LongLineEndsReading) {
    const std::string fits(maxMetricsLine - 1 - metric.size() - 2, ' ');
    // A line of exactly 64 KiB with its LF is read; one byte more ends reading.
    EXPECT_EQ(sumMetrics(metric + fits + " 1\n" + metric + " 2\n"), 3);
    EXPECT_EQ(sumMetrics(metric + " 2\n" + metric + fits + "  1\n" + metric + " 4\n"), 2);
}

TEST(MetricsSum, BodyLimit) {
    // Filler up to just before 2 MiB, then a line cut by the limit: the cut
    // line still counts as a last line, nothing after it does.
    std::string filler;
    while (filler.size() + 1000 < maxMetricsBody) filler += std::string(999, '#') + "\n";
    std::string body = filler + std::string(maxMetricsBody - filler.size() - 3, ' ') + "\n";
    body += metric + " 5\n";  // past the limit
    EXPECT_EQ(sumMetrics(body), 0);

    std::string cut = filler;
    cut += std::string(maxMetricsBody - filler.size() - metric.size() - 3, '#') + "\n";
    cut += metric + " 77";  // "7" is the last byte inside the limit
    EXPECT_EQ(cut.size(), maxMetricsBody + 1);
    EXPECT_EQ(sumMetrics(cut), 7);
}

// Binds the socket to an ephemeral loopback port and listens; the port.
std::uint16_t listenOnLoopback(const UniqueFd& sock) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(sock.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Connects to the loopback port and lets go at once.
void connectOnce(std::uint16_t port) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A one-shot server on an ephemeral loopback port that answers with `reply`
// (and then keeps the connection open for `hold`).
class OneShotServer {
  public:
    OneShotServer(std::string reply, std::chrono::milliseconds hold = {})
        : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        port_ = listenOnLoopback(sock_);
        thread_ = std::thread([this, reply = std::move(reply), hold] {
            UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            char buf[1024];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c.get(), buf, sizeof buf);
                if (n <= 0) return;
                req.append(buf, static_cast<std::size_t>(n));
            }
            request_ = req;
            ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(hold);
        });
    }
    ~OneShotServer() { thread_.join(); }
    std::uint16_t port() const { return port_; }
    const std::string& request() const { return request_; }

  private:
    UniqueFd sock_;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(MetricsSumAt, OverLoopback) {
    using std::chrono::milliseconds;
    {
        OneShotServer s(
            "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(2 * (metric.size() + 3)) +
            "\r\n\r\n" + metric + " 2\n" + metric + " 2\n");
        EXPECT_EQ(metricsSumAt("127.0.0.1", s.port(), milliseconds(750)), 4);
        EXPECT_TRUE(s.request().starts_with("GET /metrics HTTP/1.1\r\n")) << s.request();
    }
    {
        // The body never ends: the deadline ends the reading and what came counts.
        OneShotServer s("HTTP/1.1 200 OK\r\n\r\n" + metric + " 3\n" + metric + " 1",
                        milliseconds(1500));
        EXPECT_EQ(metricsSumAt("127.0.0.1", s.port(), milliseconds(300)), 4);
    }
    {
        // No reply head before the deadline.
        OneShotServer s("HTTP/1.1 200 OK\r\n", milliseconds(1500));
        EXPECT_EQ(metricsSumAt("127.0.0.1", s.port(), milliseconds(300)), 0);
    }
}

// How the reply is framed decides how much of it counts; a reply whose
// framing breaks counts the lines that came before the break.
TEST(MetricsSumAt, Framing) {
    const std::string two = metric + " 2\n" + metric + " 2\n";
    struct Case {
        const char* name;
        std::string reply;
        std::int64_t want;
    } cases[] = {
        {"sized, extra bytes after the body ignored",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(two.size()) + "\r\n\r\n" + two +
             metric + " 9\n",
         4},
        {"chunked, status not judged",
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + two.substr(0, 5) +
             "\r\n" +
             [&] {
                 char b[16];
                 std::snprintf(b, sizeof b, "%zx", two.size() - 5);
                 return std::string(b);
             }() +
             ";ext=1\r\n" + two.substr(5) + "\r\n0\r\n\r\n",
         4},
        {"chunked as the last coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
             [&] {
                 char b[16];
                 std::snprintf(b, sizeof b, "%zx", two.size());
                 return std::string(b);
             }() +
             "\r\n" + two + "\r\n0\r\n\r\n",
         4},
        {"up to the close",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + two + metric + " 1", 5},
        {"broken chunk after a line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 std::string line = metric + " 4\n";
                 char b[16];
                 std::snprintf(b, sizeof b, "%zx", line.size());
                 return std::string(b) + "\r\n" + line + "\r\nzz\r\n";
             }(),
         4},
        {"short sized body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + two, 4},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n" + two, 0},
        {"a head that never ends", "HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'x'), 0},
    };
    for (const auto& c : cases) {
        OneShotServer s(c.reply);
        EXPECT_EQ(metricsSumAt("127.0.0.1", s.port(), std::chrono::milliseconds(750)), c.want)
            << c.name;
    }
}

TEST(MetricsSumAt, NothingListening) {
    // Bind and close to find a port that refuses.
    std::uint16_t port = 0;
    {
        OneShotServer s("");
        port = s.port();
        // Connect once so the server thread ends.
        connectOnce(port);
    }
    EXPECT_EQ(metricsSumAt("127.0.0.1", port, std::chrono::milliseconds(750)), 0);
}

TEST(ReadyConnections, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"registered", R"({"status":200,"readyConnections":4,"connectorId":"a"})", 4},
        {"retrying", R"({"status":503,"readyConnections":0,"connectorId":"a"})", 0},
        {"member case matters", R"({"readyconnections":3})", std::nullopt},
        {"no member", R"({"status":200})", std::nullopt},
        {"negative", R"({"readyConnections":-1})", std::nullopt},
        {"fraction", R"({"readyConnections":1.5})", std::nullopt},
        {"text", R"({"readyConnections":"2"})", std::nullopt},
        {"past int64", R"({"readyConnections":18446744073709551615})", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"a 404 page", "404 page not found\n", std::nullopt},
        {"cut off", R"({"readyConnections":2)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readyConnections(c.body), c.want) << c.name;
}

// A loopback listener that answers each request by its path, as the
// connector's listener does, and notes the paths asked for.
class PathServer {
  public:
    explicit PathServer(std::vector<std::pair<std::string, std::string>> replies)
        : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), replies_(std::move(replies)) {
        port_ = listenOnLoopback(sock_);
        thread_ = std::thread([this] {
            for (;;) {
                UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!c || stop_) return;
                std::string req;
                char buf[1024];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c.get(), buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
                const std::string path = req.substr(4, req.find(' ', 4) - 4);
                {
                    std::lock_guard lock(mu_);
                    paths_.push_back(path);
                }
                std::string reply =
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n";
                for (const auto& [p, r] : replies_)
                    if (p == path) reply = r;
                ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~PathServer() {
        stop_ = true;
        // One more connection wakes the accept.
        connectOnce(port_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> paths() {
        std::lock_guard lock(mu_);
        return paths_;
    }

  private:
    UniqueFd sock_;
    std::uint16_t port_ = 0;
    std::vector<std::pair<std::string, std::string>> replies_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

std::string plainReply(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The connector's readiness wins over its attempt gauge; the gauge counts
// only for a listener without readiness.
TEST(MetricConnections, ReadinessFirst) {
    const std::string retrying = plainReply(
        "503 Service Unavailable",
        R"({"status":503,"readyConnections":0,"connectorId":"72113dcd-e5bf-447f-8ac0-03962f9f948c"})");
    const std::string gauge = plainReply("200 OK", metric + " 1\n");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> replies;
        std::int64_t want;
        std::vector<std::string> asked;
    } cases[] = {
        {"retrying: the gauge says 1, readiness 0",
         {{"/ready", retrying}, {"/metrics", gauge}},
         0,
         {"/ready"}},
        {"registered",
         {{"/ready",
           plainReply("200 OK", R"({"status":200,"readyConnections":2,"connectorId":"c"})")},
          {"/metrics", gauge}},
         2,
         {"/ready"}},
        {"no readiness: the gauge", {{"/metrics", gauge}}, 1, {"/ready", "/metrics"}},
        {"readiness that is not JSON: the gauge",
         {{"/ready", plainReply("200 OK", "ok")}, {"/metrics", gauge}},
         1,
         {"/ready", "/metrics"}},
    };
    for (auto& c : cases) {
        PathServer s(c.replies);
        EXPECT_EQ(metricConnectionsAt("127.0.0.1", s.port(), std::chrono::milliseconds(750)),
                  c.want)
            << c.name;
        EXPECT_EQ(s.paths(), c.asked) << c.name;
    }
}

TEST(MetricConnections, NothingListening) {
    std::uint16_t port = 0;
    {
        PathServer s({});
        port = s.port();
    }
    EXPECT_EQ(metricConnectionsAt("127.0.0.1", port, std::chrono::milliseconds(750)), 0);
}

}  // namespace
}  // namespace tui::tunnel

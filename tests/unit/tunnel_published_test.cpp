#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tunnel/connector/ingress_config.h"
#include "tunnel/connector/service_address.h"
#include "tunnel/supervision/reachability.h"
#include "tunnel/supervision/shared_round.h"

namespace tui::tunnel {
namespace {

using Rules = std::vector<IngressRule>;

// As a connector of 2025 answers /config: every rule with its path (null
// when none), rewrite, Handlers and originRequest; the catch-all last.
const std::string connectorReply =
    R"({"version":4,"config":{"ingress":[)"
    R"({"hostname":"nas.example.com","path":null,"rewrite":"","service":"https://192.168.1.10:5001",)"
    R"("Handlers":null,"originRequest":{"noTLSVerify":true,"connectTimeout":30000000000}},)"
    R"({"hostname":"files.example.com","path":"^/share/.*$","rewrite":"","service":"http://localhost:8080",)"
    R"("Handlers":null,"originRequest":{}},)"
    R"({"hostname":"ssh.example.com","path":null,"service":"ssh://localhost:22","originRequest":)"
    R"({"access":{"required":true,"teamName":"home","audTag":["0a1b2c"]}}},)"
    R"({"hostname":"","path":null,"rewrite":"","service":"http_status:404","Handlers":null,)"
    R"("originRequest":{}}],)"
    R"("warp-routing":{"enabled":false,"connectTimeout":5000000000},"originRequest":{}}})";

const Rules connectorRules = {
    {"nas.example.com", "", "https://192.168.1.10:5001"},
    {"files.example.com", "^/share/.*$", "http://localhost:8080"},
    {"ssh.example.com", "", "ssh://localhost:22"},
    {"", "", "http_status:404"},
};

// The same routes as the edge sends them and the connector logs them.
const std::string logLine =
    R"(2026-12-16T18:00:02Z INF Updated to new configuration config="{\"ingress\":[)"
    R"({\"hostname\":\"nas.example.com\",\"originRequest\":{\"noTLSVerify\":true},)"
    R"(\"service\":\"https://192.168.1.10:5001\"},)"
    R"({\"hostname\":\"files.example.com\",\"path\":\"^/share/.*$\",\"originRequest\":{},)"
    R"(\"service\":\"http://localhost:8080\"},)"
    R"({\"hostname\":\"ssh.example.com\",\"originRequest\":{},\"service\":\"ssh://localhost:22\"},)"
    R"({\"service\":\"http_status:404\"}],\"warp-routing\":{\"enabled\":false}}" version=4)";

TEST(IngressConfig, ConnectorReply) {
    auto c = decodeConfig(connectorReply);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->version, 4);
    EXPECT_EQ(c->rules, connectorRules);
}

TEST(IngressConfig, LogLine) {
    auto line = findConfigLine(logLine);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->version, 4);
    auto c = decodeConfigLine(*line);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->version, 4);
    EXPECT_EQ(c->rules, connectorRules);
}

TEST(IngressConfig, Shapes) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::int64_t> version;
        Rules rules;
    };
    const Case cases[] = {
        {"bare edge form",
         R"({"ingress":[{"service":"hello_world"}]})",
         std::nullopt,
         {{"", "", "hello_world"}}},
        {"no ingress", R"({"version":-1,"config":{"warp-routing":{}}})", -1, {}},
        {"null version and members",
         R"({"version":null,"config":{"ingress":[{"hostname":null,)"
         R"("path":null,"service":"unix:/run/a.sock"}]}})",
         std::nullopt,
         {{"", "", "unix:/run/a.sock"}}},
        {"unknown members and white space",
         " {\"x\":[1,{}],\"config\":{\"ingress\":[ ]}} \n",
         std::nullopt,
         {}},
        {"text kept as written",
         R"({"ingress":[{"hostname":"b\u00f8tte.example.com","path":"<b>",)"
         R"("service":"http://x"}]})",
         std::nullopt,
         {{"b\xc3\xb8tte.example.com", "<b>", "http://x"}}},
    };
    for (const auto& c : cases) {
        auto got = decodeConfig(c.body);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->version, c.version) << c.name;
        EXPECT_EQ(got->rules, c.rules) << c.name;
    }
}

TEST(IngressConfig, Refused) {
    std::string deep = R"({"ingress":[{"service":"x","originRequest":)";
    for (int i = 0; i < 40; ++i) deep += R"({"a":)";
    deep += "1";
    for (int i = 0; i < 40; ++i) deep += "}";
    deep += "}]}";
    std::string oversized = R"({"ingress":[]})";
    oversized += std::string(maxConfigBody + 1 - oversized.size(), ' ');
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "config: json: "},
        {"not JSON", "404 page not found\n", "config: json: "},
        {"error text", "ERR: no configuration", "config: json: "},
        {"truncated", connectorReply.substr(0, connectorReply.size() / 2), "config: json: "},
        {"two values", R"({"ingress":[]} {})", "config: json: "},
        {"too deep", deep, "config: json: "},
        {"oversized", oversized, "config: larger than 1 MiB"},
        {"a list", "[]", "config: not an object"},
        {"config a text", R"({"version":1,"config":"x"})", "config: config is not an object"},
        {"version a text", R"({"version":"4","config":{}})", "config: version is not an integer"},
        {"version a fraction", R"({"version":4.5,"config":{}})",
         "config: version is not an integer"},
        {"ingress an object", R"({"ingress":{}})", "config: ingress is not a list"},
        {"rule a text", R"({"ingress":[{"service":"a"},"b"]})", "config: rule 2: not an object"},
        {"hostname a number", R"({"ingress":[{"hostname":1}]})",
         "config: rule 1: hostname is not a text"},
    };
    for (const auto& c : cases) {
        auto got = decodeConfig(c.body);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().text().starts_with(c.error))
            << c.name << ": " << got.error().text();
    }
    // Just within the limit is read.
    std::string fits = R"({"ingress":[]})";
    fits += std::string(maxConfigBody - fits.size(), ' ');
    EXPECT_TRUE(decodeConfig(fits));
}

TEST(ConfigLine, Found) {
    struct Case {
        std::string name;
        std::string line;
        std::string quoted;
        std::optional<std::int64_t> version;
    };
    const Case cases[] = {
        {"console form",
         R"(2026-12-16T18:00:02Z INF Updated to new configuration config="{}" version=7)",
         R"("{}")", 7},
        {"escaped quotes inside",
         R"(INF Updated to new configuration config="{\"a\":\"x=\\\"\"}" version=8)",
         R"("{\"a\":\"x=\\\"\"}")", 8},
        {"version before", R"(INF Updated to new configuration version=9 config="{}")", R"("{}")",
         9},
        {"version inside the value does not count",
         R"(INF Updated to new configuration config="{\"v\":\" version=3\"}")",
         R"("{\"v\":\" version=3\"}")", std::nullopt},
        {"cut short", R"(INF Updated to new configuration config="{\"ingress\":[)",
         R"("{\"ingress\":[)", std::nullopt},
        {"no config field", "INF Updated to new configuration version=2", "", 2},
    };
    for (const auto& c : cases) {
        auto got = findConfigLine(c.line);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->quoted, c.quoted) << c.name;
        EXPECT_EQ(got->version, c.version) << c.name;
    }
    // Only as the line's message: not quoted in a field, not after other words.
    for (std::string other :
         {"", "INF Registered tunnel connection connIndex=0",
          "ERR Failed to deserialize new configuration config=\"{}\"",
          R"(2026-12-16T18:00:02Z ERR Unable to reach the origin service error="Updated to new )"
          R"(configuration config=\"{}\" version=9")",
          "2026-12-16T18:00:02Z INF Note: Updated to new configuration config=\"{}\" version=9",
          "Updated to new configuration config=\"{}\" version=9",
          "2026-12-16T18:00:02Z Updated to new configuration config=\"{}\" version=9",
          "XINF Updated to new configuration config=\"{}\" version=9"})
        EXPECT_FALSE(findConfigLine(other)) << other;
}

// Past 256 rules the others are counted, not kept.
TEST(Config, RulesPastTheCapAreCounted) {
    for (std::size_t n : {std::size_t{0}, std::size_t{256}, std::size_t{257}, std::size_t{5000}}) {
        std::string json = R"({"ingress":[)";
        for (std::size_t i = 0; i < n; ++i) {
            json += i ? "," : "";
            json += R"({"hostname":"h)" + std::to_string(i) +
                    R"(.example.com","service":"http://localhost:80"})";
        }
        json += "]}";
        auto config = decodeConfig(json);
        ASSERT_TRUE(config) << n;
        EXPECT_EQ(config->rules.size(), std::min<std::size_t>(n, 256)) << n;
        EXPECT_EQ(config->truncated, n > 256 ? n - 256 : 0) << n;
        if (n) {
            EXPECT_EQ(config->rules.front().hostname, "h0.example.com");
        }
        if (n > 256) {
            EXPECT_EQ(config->rules.back().hostname, "h255.example.com");
        }
    }
}

TEST(ConfigLine, Decoded) {
    // The version of the line counts only when the JSON carries none.
    auto own = decodeConfigLine({R"("{\"version\":5,\"config\":{\"ingress\":[]}}")", 6});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->version, 5);
    struct Case {
        std::string name;
        std::string quoted;
        std::string error;
    };
    const Case cases[] = {
        {"cut short", R"("{\"ingress\":[)", "configuration line: quoted text: cut short"},
        {"no config", "", "configuration line: no config"},
        {"not JSON", R"("ingress")", "configuration line: config: json: "},
    };
    for (const auto& c : cases) {
        auto got = decodeConfigLine({c.quoted, 3});
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().text().starts_with(c.error))
            << c.name << ": " << got.error().text();
    }
}

TEST(UnquoteGo, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("a\"b\\c")", "a\"b\\c"},
        {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
        {R"("\x41\xff")", "A\xff"},
        {R"("\101\000")", std::string("A\0", 2)},
        {R"("\u00e5\U0001F600")", "\xc3\xa5\xf0\x9f\x98\x80"},
        {"\"r\xc3\xa5\"", "r\xc3\xa5"},  // printable UTF-8 is written as it is
        {R"("cut)", std::nullopt},
        {R"("cut\")", std::nullopt},
        {R"("\q")", std::nullopt},
        {R"("\x4")", std::nullopt},
        {R"("\400")", std::nullopt},
        {R"("\ud800")", std::nullopt},
        {R"("\U00110000")", std::nullopt},
        {R"("a"b")", std::nullopt},
        {R"(nope)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = unquoteGo(c.in);
        if (!c.want) {
            EXPECT_FALSE(got) << c.in;
            continue;
        }
        ASSERT_TRUE(got) << c.in << ": " << got.error().text();
        EXPECT_EQ(*got, *c.want) << c.in;
    }
}

TEST(ServiceAddress, Table) {
    using K = ServiceAddress::Kind;
    struct Case {
        std::string service;
        std::optional<ServiceAddress> want;
    };
    const Case cases[] = {
        {"http://localhost:8080", ServiceAddress{K::tcp, "localhost", 8080, ""}},
        {"https://192.168.1.10:5001", ServiceAddress{K::tcp, "192.168.1.10", 5001, ""}},
        {"http://localhost", ServiceAddress{K::tcp, "localhost", 80, ""}},
        {"https://nas.lan", ServiceAddress{K::tcp, "nas.lan", 443, ""}},
        {"ws://chat", ServiceAddress{K::tcp, "chat", 80, ""}},
        {"wss://chat", ServiceAddress{K::tcp, "chat", 443, ""}},
        {"ssh://localhost", ServiceAddress{K::tcp, "localhost", 22, ""}},
        {"ssh://localhost:2222", ServiceAddress{K::tcp, "localhost", 2222, ""}},
        {"rdp://pc", ServiceAddress{K::tcp, "pc", 3389, ""}},
        {"smb://nas", ServiceAddress{K::tcp, "nas", 445, ""}},
        {"tcp://db", ServiceAddress{K::tcp, "db", 7864, ""}},
        {"tcp://db:5432", ServiceAddress{K::tcp, "db", 5432, ""}},
        {"HTTP://Host:81", ServiceAddress{K::tcp, "Host", 81, ""}},
        {"http://localhost:8080/", ServiceAddress{K::tcp, "localhost", 8080, ""}},
        {"http://user@app_1:3000", ServiceAddress{K::tcp, "app_1", 3000, ""}},
        {"http://host:", ServiceAddress{K::tcp, "host", 80, ""}},
        {"http://[::1]:8080", ServiceAddress{K::tcp, "::1", 8080, ""}},
        {"https://[fe80::1%eth0]", ServiceAddress{K::tcp, "fe80::1%eth0", 443, ""}},
        {"localhost:22", ServiceAddress{K::tcp, "localhost", 22, ""}},
        {"unix:/run/app.sock", ServiceAddress{K::unixSocket, "", 0, "/run/app.sock"}},
        {"unix+tls:/run/app.sock", ServiceAddress{K::unixSocket, "", 0, "/run/app.sock"}},
        {"unix:///run/app.sock", ServiceAddress{K::unixSocket, "", 0, "///run/app.sock"}},
        {"foo://host:99", ServiceAddress{K::tcp, "host", 99, ""}},
        // Answered by the connector itself, or not an address at all.
        {"http_status:404", std::nullopt},
        {"hello_world", std::nullopt},
        {"hello-world", std::nullopt},
        {"bastion", std::nullopt},
        {"socks-proxy", std::nullopt},
        {"unix:", std::nullopt},
        {"", std::nullopt},
        {"foo://host", std::nullopt},
        {"http://", std::nullopt},
        {"http://:80", std::nullopt},
        {"http://host:0", std::nullopt},
        {"http://host:65536", std::nullopt},
        {"http://host:8o", std::nullopt},
        {"http://::1:80", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[::1]x", std::nullopt},
        {"http://[nas]:80", std::nullopt},
        {"http://a b:80", std::nullopt},
        {"http://<b>:80", std::nullopt},
        {"://host:80", std::nullopt},
        {"h t://host:80", std::nullopt},
        {"host/path:80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceAddress(c.service), c.want) << c.service;
}

TEST(SharedRound, ReusedThenRunAgain) {
    auto now = SharedRound<int>::Clock::time_point{};
    SharedRound<int> round(std::chrono::seconds(5), [&now] { return now; });
    int runs = 0;
    auto work = [&runs] { return ++runs; };
    EXPECT_EQ(*round.get(work), 1);
    now += std::chrono::milliseconds(4999);
    EXPECT_EQ(*round.get(work), 1);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(*round.get(work), 2);
}

TEST(SharedRound, CallersDuringARoundShareIt) {
    SharedRound<int> round(std::chrono::hours(1));
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    auto work = [&] {
        ++runs;
        while (!release) std::this_thread::yield();
        return 42;
    };
    std::vector<std::shared_ptr<const int>> got(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&, i] { got[i] = round.get(work); });
    release = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(runs, 1);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(SharedRound, AFailedRoundStoresNothing) {
    SharedRound<int> round(std::chrono::hours(1));
    EXPECT_THROW(round.get([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(*round.get([] { return 3; }), 3);
}

// A loopback port that listens, and one that does not.
struct Ports {
    UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t open = 0, closed = 0;

    Ports() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener.get(), 128), 0);
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        open = ntohs(sa.sin_port);
        UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sa.sin_port = 0;
        ::bind(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        closed = ntohs(sa.sin_port);  // bound, never listening: refused
    }
};

TEST(Reachability, ConnectsEachTarget) {
    Ports ports;
    char dir[] = "/tmp/tui-reach-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string sock = std::string(dir) + "/app.sock";
    UniqueFd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(unixListener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(unixListener.get(), 4), 0);

    using K = ServiceAddress::Kind;
    const std::vector<ServiceAddress> targets = {
        {K::tcp, "127.0.0.1", ports.open, ""},
        {K::tcp, "127.0.0.1", ports.closed, ""},
        {K::unixSocket, "", 0, sock},
        {K::unixSocket, "", 0, std::string(dir) + "/missing.sock"},
        {K::unixSocket, "", 0, "/" + std::string(200, 'x')},
    };
    const auto got =
        probeReachable(targets, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, false, false}));
    // Nothing was sent: the accepted connection reads its end at once.
    UniqueFd accepted(::accept4(ports.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    char byte;
    EXPECT_EQ(::read(accepted.get(), &byte, 1), 0);

    ::unlink(sock.c_str());
    ::rmdir(dir);
}

TEST(Reachability, PastTheLimitNotTried) {
    Ports ports;
    std::vector<ServiceAddress> targets(maxProbes + 1,
                                        {ServiceAddress::Kind::tcp, "127.0.0.1", ports.open, ""});
    const auto got =
        probeReachable(targets, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(got[maxProbes - 1]);
    EXPECT_FALSE(got[maxProbes]);
}

}  // namespace
}  // namespace tui::tunnel

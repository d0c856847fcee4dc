#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/connector/hints.h"

namespace tui::tunnel {
namespace {

// Lines in the connector's own form (its users' reports), each with the
// condition it shows and the detail kept of it.
TEST(Recognise, ConnectorLines) {
    const std::string token = "eyJhIjoiMTIzNDU2Nzg5MCIsInQiOiJhYmNkZWYiLCJzIjoic2VjcmV0In0=";
    struct Case {
        std::string line;
        std::string id;  // empty: not recognised
        std::string detail;
    };
    const Case cases[] = {
        {"Provided Tunnel token is not valid.", "token-invalid", ""},
        // A masked token: nothing of it may reach the detail or anywhere else.
        {"2026-12-16T10:00:00Z ERR Provided Tunnel token is not valid. token=" + token,
         "token-invalid", ""},
        {"2026-12-16T10:00:00Z ERR Register tunnel error from server side error=\"Unauthorized: "
         "Invalid tunnel secret\" connIndex=0 event=0 ip=198.41.200.193",
         "tunnel-unauthorized", ""},
        {"2026-12-16T10:00:00Z ERR Couldn't start tunnel error=\"Unauthorized: Failed to get "
         "tunnel\"",
         "tunnel-unauthorized", ""},
        {"2026-12-16T10:00:00Z ERR Register tunnel error from server side error=\"quota\"", "", ""},
        {"2026-12-16T10:00:00Z ERR Failed to dial a quic connection error=\"failed to dial to edge "
         "with quic: timeout: no recent network activity\" connIndex=0 event=0 ip=198.41.200.33",
         "quic-blocked", ""},
        {"2026-12-16T10:00:00Z INF |  UDP Connectivity  region1.v2.argotunnel.com  FAIL    QUIC "
         "connection failed  |",
         "quic-blocked", ""},
        {"2026-12-16T10:00:00Z INF |  UDP Connectivity  region1.v2.argotunnel.com  PASS    QUIC "
         "connection successful  |",
         "", ""},
        {"2026-12-16T10:00:00Z ERR Unable to establish connection with Cloudflare edge "
         "error=\"DialContext error: dial tcp 198.41.200.33:7844: i/o timeout\" connIndex=0",
         "edge-unreachable", ""},
        {"2026-12-16T10:00:00Z ERR Unable to establish connection with Cloudflare edge "
         "error=\"TLS handshake with edge error: read tcp 192.168.1.104:46684->198.41.192.47:7844: "
         "i/o timeout\" connIndex=0",
         "edge-unreachable", ""},
        {"2026-12-16T10:00:00Z ERR edge discovery: error looking up Cloudflare edge IPs: the DNS "
         "query failed error=\"lookup _v2-origintunneld._tcp.argotunnel.com: i/o timeout\"",
         "dns-failed", ""},
        // A warning about one TXT lookup, printed by every run without one.
        {"2026-12-16T10:00:00Z WRN Unable to lookup protocol percentage.", "", ""},
        // The pre-check table's rows, and its structured twins that match nothing.
        {"2027-01-03T07:57:57Z INF |  TCP Connectivity  region1.v2.argotunnel.com  FAIL    HTTP/2 "
         "connection is blocked or unreachable  |",
         "edge-unreachable", ""},
        {"2027-01-03T07:57:57Z INF |  DNS Resolution    region1.v2.argotunnel.com  FAIL    DNS "
         "resolution failed  |",
         "dns-failed", ""},
        {"2027-01-03T07:57:57Z INF |  DNS Resolution    region1.v2.argotunnel.com  PASS    DNS "
         "Resolved successfully  |",
         "", ""},
        {"2027-01-03T07:57:57Z INF |  Cloudflare API    api.cloudflare.com:443     FAIL    API "
         "Connection failed  |",
         "", ""},
        {"2027-01-03T07:57:57Z INF |  ERROR: Allow outbound TCP on port 7844.  |", "", ""},
        {"2027-01-03T07:57:57Z INF precheck component=\"UDP Connectivity\" details=\"QUIC "
         "connection failed\" run_id=a6ec status=fail target=region1.v2.argotunnel.com",
         "", ""},
        {"2027-01-03T07:57:57Z INF precheck component=\"TCP Connectivity\" details=\"HTTP/2 "
         "connection is blocked or unreachable\" run_id=a6ec status=fail "
         "target=region1.v2.argotunnel.com",
         "", ""},
        // Post-quantum over HTTP/2, refused by releases before 2026.5.0: its
        // log line, then the error alone.
        {"2026-12-16T10:00:00Z ERR Couldn't start tunnel error=\"post-quantum is only supported "
         "with the quic transport\"",
         "post-quantum-http2", ""},
        {"post-quantum is only supported with the quic transport", "post-quantum-http2", ""},
        // An argument the connector does not know, on standard output.
        {"Incorrect Usage. flag provided but not defined: -token-file", "connector-too-old", ""},
        {"Incorrect Usage. flag provided but not defined: -bogus", "connector-arguments",
         "Incorrect Usage. flag provided but not defined: -bogus"},
        {"2026-12-16T10:00:00Z ERR Unable to establish connection with Cloudflare edge "
         "error=\"TLS handshake with edge error: x509: certificate has expired or is not yet "
         "valid\" connIndex=0",
         "clock-wrong", ""},
        {"2026-12-16T10:00:00Z ERR Unable to reach the origin service. The service may be down: "
         "dial tcp 127.0.0.1:5001: connect: connection refused connIndex=0 "
         "originService=http://localhost:5001",
         "origin-unreachable", "http://localhost:5001"},
        // The field past the 500-byte cut is still read, and cleaned.
        {"2026-12-16T10:00:00Z ERR Unable to reach the origin service " + std::string(600, 'x') +
             " originService=\"http://nas.local/" + token + "\"",
         "origin-unreachable", "http://nas.local/[token skjult]"},
        {"2026-12-16T10:00:00Z ERR Error opening metrics server listener error=\"listen tcp "
         "127.0.0.1:38084: bind: address already in use\"",
         "metrics-port-busy", ""},
        {"/apps/tunnel-ui/bin/cloudflared: 5: exec: /apps/tunnel-ui/bin/cloudflared-amd64: not "
         "found",
         "connector-missing", ""},
        {"2026/12/16 10:00:00 failed to sufficiently increase receive buffer size (was: 208 kiB, "
         "wanted: 7168 kiB, got: 416 kiB).",
         "udp-buffer", ""},
        // Everyday lines, the benchmark's flood among them.
        {"2026-12-16T10:00:00Z INF Registered tunnel connection connIndex=0 connection=9d2f "
         "event=0 ip=198.41.200.193 location=osl01 protocol=quic",
         "", ""},
        {"2026-12-16T10:00:00Z DBG flood line 0000001 of 1000000 "
         "originService=http://localhost:8080 path=/health status=200",
         "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto r = recognise(c.line);
        if (c.id.empty()) {
            EXPECT_FALSE(r) << c.line;
            continue;
        }
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->rule->id, c.id) << c.line;
        // Where /proc shows no holder of the port, its detail is empty too.
        if (r->rule->detail != HintDetail::portHolder) {
            EXPECT_EQ(r->detail, c.detail) << c.line;
        }
        EXPECT_EQ(r->detail.find("eyJ"), std::string::npos);
    }
}

// The board over one trouble: counts, what ends errors and info, the short
// runs that raise connector-exits, and the launcher's 127.
TEST(HintBoard, Trouble) {
    HintBoard board;
    const WallTime wall{};
    SteadyTime t{};
    auto ids = [&] {
        std::string out;
        for (const auto& h : board.active(t))
            out += h.id + ":" + std::to_string(h.count) + "(" + h.detail + ") ";
        return out;
    };
    auto see = [&](const std::string& line) { board.seen(*recognise(line), wall, t); };
    const int exit1 = 1 << 8, exit127 = 127 << 8;

    see("2026/12/16 10:00:00 failed to sufficiently increase receive buffer size");
    see("ERR Unable to reach the origin service originService=http://a:1");
    see("ERR Failed to dial a quic connection");
    see("ERR Failed to dial a quic connection");
    EXPECT_EQ(ids(), "quic-blocked:2() origin-unreachable:1(http://a:1) udp-buffer:1() ");
    t += std::chrono::minutes(10);
    EXPECT_EQ(ids(), "quic-blocked:2() udp-buffer:1() ");
    board.edgeRegistered();
    EXPECT_EQ(ids(), "udp-buffer:1() ");
    board.runEnded(exit1, "exit status 1", std::chrono::seconds(1), false, wall, t);
    EXPECT_EQ(ids(), "");

    // The launcher's line counts only with its 127.
    see("/a/bin/cloudflared: 5: exec: /a/bin/cloudflared-amd64: not found");
    EXPECT_EQ(ids(), "");
    board.runEnded(exit127, "exit status 127", std::chrono::seconds(1), false, wall, t);
    EXPECT_EQ(ids(), "connector-missing:1(exit status 127) ");
    board.edgeRegistered();

    // Three short failed runs in a row, with nothing more telling seen.
    board.runEnded(exit1, "exit status 1", std::chrono::seconds(1), false, wall, t);
    board.runEnded(exit1, "exit status 1", std::chrono::seconds(20), false, wall, t);
    board.runEnded(exit1, "exit status 1", std::chrono::seconds(1), false, wall, t);
    board.runEnded(exit1, "exit status 1", std::chrono::seconds(1), false, wall, t);
    EXPECT_EQ(ids(), "");
    board.runEnded(W_EXITCODE(126, 0), "exit status 126", std::chrono::seconds(2), false, wall, t);
    EXPECT_EQ(ids(), "connector-exits:1(exit status 126) ");
    board.edgeRegistered();

    // Status 0 soon after start is a failed start unless we asked for the end.
    for (int i = 0; i < 3; ++i) board.runEnded(0, "", std::chrono::seconds(1), true, wall, t);
    EXPECT_EQ(ids(), "");
    for (int i = 0; i < 3; ++i) board.runEnded(0, "", std::chrono::seconds(1), false, wall, t);
    EXPECT_EQ(ids(), "connector-exits:1(exit status 0) ");
    board.edgeRegistered();

    // Another program's listener is the run's condition: a registration
    // does not end it, the run's end does.
    board.listenerForeign("pid 7 (python3)", wall, t);
    board.edgeRegistered();
    EXPECT_EQ(ids(), "metrics-port-busy:1(pid 7 (python3)) ");
    board.runEnded(0, "", std::chrono::minutes(5), true, wall, t);
    EXPECT_EQ(ids(), "");
}

// Which hints show together, and when the QUIC hint offers HTTP/2: decided
// from the run's own protocol and from what fails.
TEST(HintBoard, OneStory) {
    const std::string quic = "ERR Failed to dial a quic connection";
    const std::string udpRow = "INF |  UDP Connectivity  r1  FAIL    QUIC connection failed  |";
    const std::string tcp =
        "ERR Unable to establish connection with Cloudflare edge error=\"DialContext error: dial "
        "tcp 127.0.0.41:7844: connect: connection refused\"";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string want;  // id[:action] of each active hint
    } cases[] = {
        {"QUIC fails under auto", {"INF Initial protocol quic", quic}, "quic-blocked:use-http2 "},
        {"protocol not said", {quic}, "quic-blocked:use-http2 "},
        {"the run already uses HTTP/2", {"INF Initial protocol http2", udpRow}, "quic-blocked "},
        {"fallen back to HTTP/2",
         {"INF Initial protocol quic", quic, "INF Switching to fallback protocol http2"},
         "quic-blocked "},
        {"both blocked: one hint, no advice",
         {"INF Initial protocol http2", tcp, udpRow},
         "edge-unreachable "},
        {"both blocked under QUIC", {"INF Initial protocol quic", quic, tcp}, "edge-unreachable "},
    };
    for (const auto& c : cases) {
        HintBoard board;
        for (const auto& line : c.lines) {
            if (auto p = runProtocol(line)) board.protocolSeen(*p);
            if (auto r = recognise(line)) board.seen(*r, WallTime{}, SteadyTime{});
        }
        std::string got;
        for (const auto& h : board.active(SteadyTime{}))
            got += h.id + (h.action.empty() ? "" : ":" + h.action) + " ";
        EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace tui::tunnel

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "base/arch.h"
#include "http/json_out.h"
#include "tunnel/connector/text.h"
#include "tunnel/endpoints/status.h"
#include "tunnel/process/backoff.h"
#include "tunnel/process/child.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {
namespace {

TEST(AddLog, RingKeepsLast100) {
    Manager m("/x", "/x/etc", "/x/etc/tunnel-token", "/x/bin/cloudflared");
    for (int i = 1; i <= 101; ++i) m.addLog("line " + std::to_string(i));
    auto s = m.snapshot();
    ASSERT_EQ(s.logs.size(), 100u);
    EXPECT_EQ(s.logs.front(), "line 2");
    EXPECT_EQ(s.logs.back(), "line 101");
    EXPECT_EQ(s.lastLog, "line 101");
    for (int i = 102; i <= 350; ++i) m.addLog("line " + std::to_string(i));
    s = m.snapshot();
    ASSERT_EQ(s.logs.size(), 100u);
    EXPECT_EQ(s.logs.front(), "line 251");
    EXPECT_EQ(s.logs.back(), "line 350");

    m.addLog("");  // an empty line is a line
    s = m.snapshot();
    EXPECT_EQ(s.logs.back(), "");
    EXPECT_EQ(s.lastLog, "");
}

EdgeConnection at(std::int64_t i) {
    return EdgeConnection{i, "", "", "", ""};
}

const std::string reg = "2026-01-01T00:00:00Z INF Registered tunnel connection ";

TEST(AddLog, EdgeConnections) {
    using E = EdgeConnection;
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<E> want;
    };
    const Case cases[] = {
        {"register",
         {reg + "connIndex=0 connection=A ip=B location=C protocol=D"},
         {E{0, "A", "B", "C", "D"}}},
        {"quoted location",
         {reg + "connIndex=0 connection=A ip=B location=\"C\" protocol=D"},
         {E{0, "A", "B", "C", "D"}}},
        {"missing fields are empty", {reg + "connIndex=2"}, {E{2, "", "", "", ""}}},
        {"replace",
         {reg + "connIndex=1 connection=old", reg + "connIndex=1 connection=new"},
         {E{1, "new", "", "", ""}}},
        {"sorted 3,0,1",
         {reg + "connIndex=3", reg + "connIndex=0", reg + "connIndex=1"},
         {at(0), at(1), at(3)}},
        {"terminate",
         {reg + "connIndex=0", reg + "connIndex=1", "WRN Connection terminated connIndex=0"},
         {at(1)}},
        {"terminate without index", {reg + "connIndex=0", "WRN Connection terminated"}, {at(0)}},
        {"terminate unknown index",
         {reg + "connIndex=0", "Connection terminated connIndex=5"},
         {at(0)}},
        {"malformed index",
         {reg + "connIndex=x", reg + "connIndex=1.0",
          reg + "connIndex=", reg + "connIndex=99999999999999999999", reg + "connection=A"},
         {}},
        {"signed index", {reg + "connIndex=-4", reg + "connIndex=+7"}, {at(-4), at(7)}},
        {"index without event", {"INF Updated to new configuration connIndex=0"}, {}},
        // Fields after an "eyJ" are masked before tracking sees them.
        {"masked", {reg + "token=eyJabc connIndex=0 connection=A"}, {}},
    };
    for (const auto& c : cases) {
        Manager m("/x", "/x/etc", "/x/etc/tunnel-token", "/x/bin/cloudflared");
        for (const auto& l : c.lines) m.addLog(sanitizeMessage(l));
        auto s = m.snapshot();
        EXPECT_EQ(s.edges, c.want) << c.name;
        EXPECT_EQ(s.logs.size(), c.lines.size()) << c.name;  // every line is kept
    }
}

// The status reply's architecture member: the build's own machine.
std::string architecture() {
    return R"("architecture":")" + std::string(thisArch.name) + "\",";
}

TEST(StatusJson, Bytes) {
    Snapshot s;
    s.processRunning = true;
    s.lastLog = "a <b> & c";
    s.logs = {"first", "a <b> & c"};
    s.edges = {EdgeConnection{0, "id0", "198.41.192.7", "osl01", "quic"},
               EdgeConnection{3, "id3", "198.41.200.13", "arn02", "http2"}};
    StatusFigures f{true, 2, "cloudflared version 2025.1.0 (built 2025-01-01)", 42};
    EXPECT_EQ(
        http::toJson(statusJson(s, f)),
        R"({"configured":true,"processRunning":true,"connected":true,"connections":2,)" +
            architecture() +
            R"j("cloudflaredVersion":"cloudflared version 2025.1.0 (built 2025-01-01)",)j"
            R"("uptimeSeconds":42,"lastMessage":"a \u003cb\u003e \u0026 c",)"
            R"("logs":["first","a \u003cb\u003e \u0026 c"],)"
            R"("edgeConnections":[{"index":0,"id":"id0","ip":"198.41.192.7","location":"osl01","protocol":"quic"},)"
            R"({"index":3,"id":"id3","ip":"198.41.200.13","location":"arn02","protocol":"http2"}]})");
}

TEST(StatusJson, OmissionAndMessage) {
    struct Case {
        std::string name;
        Snapshot s;
        StatusFigures f;
        std::string want;
    };
    Snapshot idle;
    Snapshot exited;
    exited.lastExit = "exit status 3";
    exited.lastLog = "last line";
    Snapshot running;
    running.processRunning = true;
    Snapshot cut;
    cut.lastLog = std::string(499, 'a') + "\xc3";
    const Case cases[] = {
        {"idle",
         idle,
         {false, 0, "ukjent", 99},
         R"({"configured":false,"processRunning":false,"connected":false,"connections":0,)" +
             architecture() + R"("cloudflaredVersion":"ukjent","uptimeSeconds":0})"},
        {"lastExit wins",
         exited,
         {true, 3, "", 0},
         R"({"configured":true,"processRunning":false,"connected":false,"connections":3,)" +
             architecture() +
             R"("cloudflaredVersion":"","uptimeSeconds":0,"lastMessage":"exit status 3"})"},
        {"running without connections",
         running,
         {true, 0, "v", 5},
         R"({"configured":true,"processRunning":true,"connected":false,"connections":0,)" +
             architecture() + R"("cloudflaredVersion":"v","uptimeSeconds":5})"},
        {"invalid UTF-8",
         cut,
         {false, 0, "v", 0},
         R"({"configured":false,"processRunning":false,"connected":false,"connections":0,)" +
             architecture() + R"("cloudflaredVersion":"v","uptimeSeconds":0,"lastMessage":")" +
             std::string(499, 'a') + R"(\ufffd"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::toJson(statusJson(c.s, c.f)), c.want) << c.name;
}

TEST(ExitText, FromWaitStatus) {
    struct Case {
        int status;
        std::string want;
    };
    // Wait statuses as the kernel packs them.
    const Case cases[] = {
        {0, ""},
        {3 << 8, "exit status 3"},
        {255 << 8, "exit status 255"},
        {SIGKILL, "signal: killed"},
        {SIGTERM, "signal: terminated"},
        {SIGINT, "signal: interrupt"},
        {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
        {SIGABRT | 0x80, "signal: aborted (core dumped)"},
        {40, "signal: signal 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(exitText(c.status), c.want) << c.status;
}

TEST(Backoff, DoublesWhileBelow30) {
    using namespace std::chrono;
    std::vector<long> waits;
    steady_clock::duration w = seconds(1);
    for (int i = 0; i < 9; ++i) {
        waits.push_back(duration_cast<seconds>(w).count());
        w = nextWait(w, seconds(1));
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32, 32}));
}

}  // namespace
}  // namespace tui::tunnel

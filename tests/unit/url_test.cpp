/*
 * Checks how a request target turns into a path and query, and how a router uses them to choose a
 * handler, a body limit and a lane. The parsing tests are tables of input and expected result,
 * with an empty optional for a refused target. The router tests build requests directly, without
 * going through the parser, and watch which handler ran through a string the handlers share. The
 * last test reads cookies, headers and query values back from a request.
 */
#include "http/url.h"
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/message.h"
#include "http/replies.h"
#include "http/router.h"

namespace tui::http {
namespace {

TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"//api/status", "/api/status"},
        {"/api/./status", "/api/status"},
        {"/api/../api/status", "/api/status"},
        {"/api/status/", "/api/status/"},
        {"/..", "/"},
        {"/a/.", "/a"},
        {"/a//b//", "/a/b/"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ParseTarget, Table) {
    struct Case {
        const char* target;
        std::optional<Target> want;
    };
    const Case cases[] = {
        {"/", Target{"/", ""}},
        {"/a%20b?x=1&y", Target{"/a b", "x=1&y"}},
        {"/a?%zz", Target{"/a", "%zz"}},  // the query stays as sent
        {"/a?", Target{"/a", ""}},
        {"/x://y", Target{"/x://y", ""}},
        {"http://nas:38083/api/status?x", Target{"/api/status", "x"}},
        {"https://nas", Target{"/", ""}},
        {"", std::nullopt},
        {"*", std::nullopt},
        {"api/status", std::nullopt},
        {"/%zz", std::nullopt},
        {"/%2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseTarget(c.target);
        // Ends the test on a mismatch, so the lines below never dereference one empty side.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
        if (!got) continue;
        EXPECT_EQ(got->path, c.want->path) << c.target;
        EXPECT_EQ(got->query, c.want->query) << c.target;
    }
}

// The flag decides whether "+" becomes a space; a cut-off or non-hex escape yields no value.
TEST(PercentDecode, Table) {
    EXPECT_EQ(percentDecode("/a%20b", false).value(), "/a b");
    EXPECT_EQ(percentDecode("a+b", true).value(), "a b");
    EXPECT_EQ(percentDecode("a+b", false).value(), "a+b");
    EXPECT_FALSE(percentDecode("%zz", false));
    EXPECT_FALSE(percentDecode("%2", false));
    EXPECT_FALSE(percentDecode("%", false));
}

Request get(std::string path, std::string query = "") {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    return r;
}

TEST(Router, RoutesRedirectsAndHeaders) {
    Router router;
    std::string hit;
    const RunOn io = RunOn::ioThread;  // where does not matter here
    // "/" also catches what no other route takes: POST /icon.png misses the GET-only route, which
    // does accept HEAD, and lands here.
    router.handle("/", [&](const Request&, Response& w) { hit = "index"; w.status = 404; }, 0, io);
    router.handle("GET /icon.png", [&](const Request&, Response&) { hit = "icon"; }, 0, io);
    router.handle("/api/status", [&](const Request&, Response&) { hit = "status"; }, 0, io);
    router.handle("/api/token", [&](const Request&, Response&) { hit = "token"; }, 16384, io);

    struct Case {
        std::string method, path;
        std::string want;
    };
    const Case cases[] = {
        {"GET", "/", "index"},           {"GET", "/icon.png", "icon"},
        {"HEAD", "/icon.png", "icon"},   {"POST", "/icon.png", "index"},
        {"GET", "/api/status", "status"}, {"DELETE", "/api/status", "status"},
        {"GET", "/api/status/", "index"}, {"GET", "/API/status", "index"},
        {"POST", "/api/token", "token"},
    };
    for (const auto& c : cases) {
        // Without this, a dispatch that ran no handler could pass on the previous row's name.
        hit.clear();
        Request r = get(c.path);
        r.method = c.method;
        Response w;
        router.dispatch(r, w);
        EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
        EXPECT_EQ(w.header("Cache-Control").value_or(""), "no-store");
    }

    // An unclean path is answered with a redirect that keeps the query, and no handler runs, so
    // `hit` stays empty.
    Request r = get("//api/status", "x=1");
    EXPECT_EQ(router.bodyLimit(r), 0u);
    Response w;
    hit.clear();
    router.dispatch(r, w);
    EXPECT_EQ(hit, "");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header("Location").value_or(""), "/api/status?x=1");
    EXPECT_EQ(w.header("X-Frame-Options").value_or(""), "SAMEORIGIN");

    Request t = get("/api/token");
    t.method = "POST";
    EXPECT_EQ(router.bodyLimit(t), 16384u);
}

TEST(Router, EachRouteRunsOnItsLaneAndRedirectsOnTheIoThread) {
    WorkerPool owner(1, 1), status(1, 1);
    Router router;
    auto noop = [](const Request&, Response&) {};
    router.handle("/", noop, 0, RunOn::ioThread);
    router.handle("GET /icon.png", noop, 0, RunOn::ioThread);
    router.handle("/api/status", noop, 0, status);
    router.handle("/api/token", noop, 0, owner);
    // A null lane means the I/O thread. "//api/status" gets null although its clean form belongs
    // to `status`, because the redirect needs no worker.
    const std::pair<const char*, WorkerPool*> cases[] = {
        {"/", nullptr},           {"/icon.png", nullptr},   {"/nowhere", nullptr},
        {"//api/status", nullptr}, {"/api/status", &status}, {"/api/token", &owner},
    };
    for (auto [path, want] : cases) EXPECT_EQ(router.lane(get(path)), want) << path;
}

TEST(Request, CookiesAndHeaders) {
    Request r;
    // Two cookie lines in different case: both are searched, and the first match wins.
    r.headers = {{"cookie", "a=1; __Host-tunnel-admin=first"},
                 {"Cookie", "__Host-tunnel-admin=second"},
                 {"Sec-Fetch-Site", "same-origin"}};
    EXPECT_EQ(r.cookie("__Host-tunnel-admin").value(), "first");
    EXPECT_EQ(r.cookie("a").value(), "1");
    EXPECT_FALSE(r.cookie("b"));
    EXPECT_EQ(r.header("sec-fetch-site").value(), "same-origin");
    r.query = "force=1&x";
    EXPECT_EQ(r.queryValue("force").value(), "1");
    // A name without "=" is present with an empty value, unlike "y", which is absent.
    EXPECT_EQ(r.queryValue("x").value(), "");
    EXPECT_FALSE(r.queryValue("y"));
}

}  // namespace
}  // namespace tui::http

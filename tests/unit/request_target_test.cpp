/*
 * Drives request handling without a socket: cleaning and decoding of targets, choice of route, the
 * head of a reply, and lookup of cookies and query values. Requests are built by hand and given to
 * the router, whose match() tells the body limit and lane of a route and whose dispatch() runs it
 * and fills in the response. The handlers record their name in a string that is cleared before
 * each dispatch, so an empty string afterwards means that the router answered by itself.
 */
#include "http/request_target.h"
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/message.h"
#include "http/replies.h"
#include "http/router.h"

namespace tui::http {
namespace {

// A trailing slash survives cleaning, and a run of slashes shrinks to one, but a final "." leaves
// no slash behind: "/a/." gives "/a". A ".." at the root stays at the root.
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
        // Empty when the target must be refused.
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
        // This has to be fatal: the lines below dereference both optionals, and the refused rows
        // leave the loop in between.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
        if (!got) continue;
        EXPECT_EQ(got->path, c.want->path) << c.target;
        EXPECT_EQ(got->query, c.want->query) << c.target;
    }
}

// The second argument turns "+" into a space, which "/a+b" in a path must not undergo. An escape
// that is cut short or not hexadecimal fails the whole string.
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
    // "/" takes whatever no other route matches, so its handler also sees unknown paths and has to
    // set the status for them.
    router.handle("/", [&](const Request&, Response& w) {
        hit = "index";
        w.status = 404;
    });
    // A method inside the pattern also admits HEAD. Other methods do not match the route at all
    // and fall through to "/", as the POST row shows.
    router.handle("GET /icon.png", [&](const Request&, Response&) { hit = "icon"; });
    router.handle("/api/status", [&](const Request&, Response&) { hit = "status"; });
    router.handle(
        "/api/token", [&](const Request&, Response&) { hit = "token"; },
        RouteOptions().readBody(16384));

    struct Case {
        std::string method, path;
        std::string want;
    };
    const Case cases[] = {
        {"GET", "/", "index"},
        {"GET", "/icon.png", "icon"},
        {"HEAD", "/icon.png", "icon"},
        {"POST", "/icon.png", "index"},
        {"GET", "/api/status", "status"},
        {"DELETE", "/api/status", "status"},
        {"GET", "/api/status/", "index"},
        {"GET", "/API/status", "index"},
        {"POST", "/api/token", "token"},
    };
    // Matching is exact: a trailing slash or another letter case in the path leads to the index
    // handler.
    for (const auto& c : cases) {
        hit.clear();
        Request r = get(c.path);
        r.method = c.method;
        Response w;
        router.dispatch(r, w);
        EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
        // The handlers here set no headers, so this one comes from the router.
        EXPECT_EQ(w.header("Cache-Control").value_or(""), "no-store");
    }

    // A path that changes when cleaned is answered with a redirect and not dispatched, so its body
    // limit is 0 although the cleaned path has a route. The query is carried over into Location.
    Request r = get("//api/status", "x=1");
    EXPECT_EQ(router.match(r).bodyLimit(), 0u);
    Response w;
    hit.clear();
    router.dispatch(r, w);
    EXPECT_EQ(hit, "");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header("Location").value_or(""), "/api/status?x=1");
    EXPECT_EQ(w.header("X-Frame-Options").value_or(""), "SAMEORIGIN");

    // The limit given at registration is known from match() alone, before any handler runs.
    Request t = get("/api/token");
    t.method = "POST";
    EXPECT_EQ(router.match(t).bodyLimit(), 16384u);
}

TEST(Router, EachRouteRunsOnItsLaneAndRedirectsOnTheIoThread) {
    // The pools serve only as identities here: lanes are compared by address and no work is handed
    // to them. Declared before the router, they outlive it.
    WorkerPool owner(1, 1), status(1, 1);
    Router router;
    auto noop = [](const Request&, Response&) {};
    router.handle("/", noop);
    router.handle("GET /icon.png", noop);
    router.handle("/api/status", noop, RouteOptions().on(status));
    router.handle("/api/token", noop, RouteOptions().on(owner));
    // A null lane means the I/O thread. Besides routes registered without a pool, that covers the
    // redirect of "//api/status", whose target does have one.
    const std::pair<const char*, WorkerPool*> cases[] = {
        {"/", nullptr},           {"/icon.png", nullptr},
        {"/nowhere", nullptr},    {"//api/status", nullptr},
        {"/api/status", &status}, {"/api/token", &owner},
    };
    for (auto [path, want] : cases) EXPECT_EQ(router.match(get(path)).lane(), want) << path;
}

// A route that names its methods gets the router's 405 for the others: the
// plain-text reply, or a bare 405 where the route asks for one; a wrapper (the
// guard) decides before that test.
TEST(Router, MethodsAWrapperAndTheRefusals) {
    Router router;
    std::string hit;
    auto handler = [&](std::string name) {
        // The name is captured by value because the handler outlives the call that made it.
        return [&hit, name](const Request&, Response& w) {
            hit = name;
            w.status = 200;
        };
    };
    // A stand-in for the guard: refuses everything but GET and HEAD.
    auto guard = [&](Handler next) {
        // The wrapped handler is copied for the same reason: the returned closure is stored in the
        // route.
        return [&hit, next](const Request& r, Response& w) {
            if (r.method == "GET" || r.method == "HEAD") return next(r, w);
            hit = "guard";
            w.status = 401;
        };
    };
    router.handle("/", handler("index"));
    // Unlike a method in the pattern, only("GET") does not admit HEAD, and the comparison minds
    // letter case: "get" is answered with 405.
    router.handle("/status", handler("status"), RouteOptions().only("GET"));
    // The wrapper sits outside the method test. A POST gets the guard's 401 although the route
    // allows it; a GET passes the guard and then meets the 405.
    router.handle("/token", handler("token"), RouteOptions().only("POST").wrappedBy(guard));
    router.handle("/settings", handler("settings"),
                  RouteOptions().only("GET PUT", MethodRefusal::emptyBody).wrappedBy(guard));
    router.handle("/any", handler("any"));

    struct Case {
        const char* method;
        const char* path;
        const char* hit;  // empty: the router answered
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/status", "status", 200, ""},
        {"HEAD", "/status", "", 405, "Method not allowed\n"},
        {"POST", "/status", "", 405, "Method not allowed\n"},
        {"get", "/status", "", 405, "Method not allowed\n"},
        {"GET", "/token", "", 405, "Method not allowed\n"},  // the guard lets GET through
        {"POST", "/token", "guard", 401, ""},                // the guard first
        {"GET", "/settings", "settings", 200, ""},
        {"HEAD", "/settings", "", 405, ""},
        {"DELETE", "/settings", "guard", 401, ""},
        {"PATCH", "/any", "any", 200, ""},
        {"POST", "/nowhere", "index", 200, ""},
    };
    for (const auto& c : cases) {
        hit.clear();
        Request r = get(c.path);
        r.method = c.method;
        Response w;
        router.dispatch(r, w);
        const std::string where = std::string(c.method) + " " + c.path;
        EXPECT_EQ(hit, c.hit) << where;
        EXPECT_EQ(w.status, c.status) << where;
        EXPECT_EQ(w.body, c.body) << where;
        // The expected body tells the two kinds of 405 apart: the plain-text one must carry its
        // content headers, the bare one must have no Content-Type.
        if (c.status == 405 && *c.body != '\0') {
            EXPECT_EQ(w.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << where;
            EXPECT_EQ(w.header("X-Content-Type-Options").value_or(""), "nosniff") << where;
        }
        if (c.status == 405 && *c.body == '\0') {
            EXPECT_FALSE(w.header("Content-Type")) << where;
        }
        // Neither the handlers nor the router's own 405 replies send Allow.
        EXPECT_FALSE(w.header("Allow")) << where;
        EXPECT_EQ(w.header("Cache-Control").value_or(""), "no-store") << where;
    }
}

// The head of a reply as it goes out, byte for byte.
TEST(ReplyHead, Table) {
    struct Case {
        const char* name;
        int status;
        // A list, not a map: the headers go out in the order given, followed by Date,
        // Content-Length and, where needed, Connection.
        HeaderList headers;
        std::string body;
        bool keepAlive;
        const char* want;
    };
    const std::string date = "Wed, 16 Dec 2026 08:00:00 GMT";
    const Case cases[] = {
        {"plain",
         200,
         {{"Content-Type", "text/plain"}},
         "hi\n",
         true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Wed, 16 Dec 2026 08:00:00 "
         "GMT\r\nContent-Length: 3\r\n\r\n"},
        {"closing, headers in order",
         404,
         {{"B", "1"}, {"A", "2"}, {"Set-Cookie", "x"}},
         "",
         false,
         "HTTP/1.1 404 Not Found\r\nB: 1\r\nA: 2\r\nSet-Cookie: x\r\nDate: Wed, 16 Dec 2026 "
         "08:00:00 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"no length on 204",
         204,
         {},
         "",
         true,
         "HTTP/1.1 204 No Content\r\nDate: Wed, 16 Dec 2026 08:00:00 GMT\r\n\r\n"},
        {"no length on 304",
         304,
         {},
         "",
         true,
         "HTTP/1.1 304 Not Modified\r\nDate: Wed, 16 Dec 2026 08:00:00 GMT\r\n\r\n"},
        {"empty 405",
         405,
         {},
         "",
         true,
         "HTTP/1.1 405 Method Not Allowed\r\nDate: Wed, 16 Dec 2026 08:00:00 "
         "GMT\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Response w;
        w.status = c.status;
        w.headers = c.headers;
        w.body = c.body;
        std::string out;
        // The date is passed in, which keeps the result fixed. The body is used only for its
        // length, 3 for "hi\n", and is not appended; 204 and 304 carry no length. Keeping the
        // connection alive adds no header, closing it does.
        appendHead(out, w, date, c.keepAlive);
        EXPECT_EQ(out, c.want) << c.name;
    }
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 20803 days of 86400 seconds plus 8 hours.
    EXPECT_EQ(httpDate(1797408000), "Wed, 16 Dec 2026 08:00:00 GMT");
}

TEST(Request, CookiesAndHeaders) {
    Request r;
    r.headers = {{"cookie", "a=1; __Host-tunnel-admin=first"},
                 {"Cookie", "__Host-tunnel-admin=second"},
                 {"Sec-Fetch-Site", "same-origin"}};
    // Header names match in any letter case and several Cookie headers are searched in order, so
    // the first value for a name wins.
    EXPECT_EQ(r.cookie("__Host-tunnel-admin").value(), "first");
    EXPECT_EQ(r.cookie("a").value(), "1");
    EXPECT_FALSE(r.cookie("b"));
    EXPECT_EQ(r.header("sec-fetch-site").value(), "same-origin");
    r.query = "force=1&x";
    EXPECT_EQ(r.queryValue("force").value(), "1");
    // A key without "=" is present with an empty value, which differs from a key that is absent.
    EXPECT_EQ(r.queryValue("x").value(), "");
    EXPECT_FALSE(r.queryValue("y"));
}

}  // namespace
}  // namespace tui::http

// Request targets as clients send them: split into path and query, decoded,
// cleaned and routed. A cleaned path must be clean, and the redirect the
// router answers an unclean path with must lead, read as the next request,
// to exactly that cleaned path and the same query, or a browser would loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "http/message.h"
#include "http/request_target.h"
#include "http/router.h"

using namespace tui::http;

namespace {

const Router& router() {
    static const Router* r = [] {
        auto* r = new Router;
        auto noop = [](const Request&, Response&) {};
        r->handle("/", noop);
        r->handle("GET /icon.png", noop);
        // Where the handlers run plays no part here: dispatch runs them in place.
        r->handle("/api/status", noop, RouteOptions().only("GET"));
        r->handle("/api/token", noop, RouteOptions().readBody(16384).only("POST"));
        return r;
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sent(reinterpret_cast<const char*>(data), size);
    auto target = parseTarget(sent);
    if (!target) return 0;
    const std::string clean = cleanPath(target->path);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/');
    FUZZ_CHECK(cleanPath(clean) == clean);

    Request r;
    r.method = "GET";
    r.target = std::string(sent);
    r.path = target->path;
    r.query = target->query;
    (void)r.queryValue("force");
    const Router::Match m = router().match(r);
    (void)m.bodyLimit();
    (void)m.lane();
    Response w;
    router().dispatch(m, r, w);
    if (clean == r.path) {
        FUZZ_CHECK(w.status != 301);
        return 0;
    }
    FUZZ_CHECK(w.status == 301);
    auto location = w.header("Location");
    FUZZ_CHECK(location.has_value());
    auto next = parseTarget(*location);
    FUZZ_CHECK(next.has_value());
    FUZZ_CHECK(next->path == clean);
    FUZZ_CHECK(next->query == r.query);
    return 0;
}

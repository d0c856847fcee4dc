// The route table. Patterns are "/" (every method and every path no other
// pattern takes), "/exact/path" (every method) or "GET /exact/path" (GET and
// HEAD). Exact paths match byte for byte: case counts, a trailing "/" makes
// another path and the query plays no part.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace tui::http {

using Handler = std::function<void(const Request&, Response&)>;

// Where a route's handler runs: on the worker pool (it may block), or at once
// on the I/O thread (it never blocks: fixed bytes from memory). Inline routes
// stay fast however busy the pool is.
enum class RunOn { pool, ioThread };

class Router {
public:
    // `bodyLimit` is how much of a request body the route's handler may see;
    // 0 means the handler reads no body.
    void handle(std::string pattern, Handler handler, std::size_t bodyLimit = 0,
                RunOn runOn = RunOn::pool);

    // What the server must read before calling dispatch: the body limit of
    // the route that will answer, or 0 when the reply needs no body (a
    // redirect, or a route that reads none).
    std::size_t bodyLimit(const Request& r) const;
    // Whether dispatch of this request never blocks (a redirect, or an inline
    // route), so the server may run it on the I/O thread.
    bool runsInline(const Request& r) const;

    // Runs the whole chain: security headers, then a redirect for an unclean
    // path, else the matching route's handler.
    void dispatch(const Request& r, Response& w) const;

private:
    struct Route {
        std::string method;  // empty: any method
        std::string path;
        Handler handler;
        std::size_t bodyLimit;
        RunOn runOn;
    };
    const Route* match(const Request& r) const;

    std::vector<Route> routes_;
    std::size_t fallbackIndex_ = SIZE_MAX;
};

}  // namespace tui::http

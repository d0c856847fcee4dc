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

class WorkerPool;

// Where a route's handler runs: at once on the I/O thread (it never blocks:
// fixed bytes from memory), or on a worker lane (it may block). Inline routes
// stay fast however busy the lanes are. Each lane is a pool of its own, for
// one class of work, so that a class that may block for long (status runs a
// child for up to 2 s) never holds up another (the owner's unlock) however
// many of its requests are in flight.
class RunOn {
public:
    static const RunOn ioThread;
    RunOn(WorkerPool& lane) : lane_(&lane) {}  // implicit: a route just names its lane

    // Null for the I/O thread.
    WorkerPool* lane() const { return lane_; }

private:
    constexpr RunOn() = default;
    WorkerPool* lane_ = nullptr;
};
inline const RunOn RunOn::ioThread{};

class Router {
public:
    // `bodyLimit` is how much of a request body the route's handler may see;
    // 0 means the handler reads no body. Every route names where it runs.
    void handle(std::string pattern, Handler handler, std::size_t bodyLimit, RunOn runOn);

    // What the server must read before calling dispatch: the body limit of
    // the route that will answer, or 0 when the reply needs no body (a
    // redirect, or a route that reads none).
    std::size_t bodyLimit(const Request& r) const;
    // The lane whose pool runs dispatch of this request; null when dispatch
    // never blocks (a redirect, a 404, or an inline route), so the server
    // runs it on the I/O thread.
    WorkerPool* lane(const Request& r) const;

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

// The route table. Patterns are "/" (every method and every path no other
// pattern takes), "/exact/path" (every method) or "GET /exact/path" (GET and
// HEAD; other methods fall through to "/"). Exact paths match byte for byte:
// case counts, a trailing "/" makes another path and the query plays no part.
//
// A request is matched once, when its head has been read; the match says how
// much body to read and where the handler runs, and is then dispatched.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// How a route refuses a method it does not serve: the plain-text
// "Method not allowed", or a bare 405 with no body.
enum class MethodRefusal { plainText, emptyBody };

// A route's settings, named where the route is registered:
//   RouteOptions().readBody(16384).on(lane).only("POST").wrappedBy(guard)
struct RouteOptions {
    // How much of a request body the handler may see; 0: it reads none.
    RouteOptions& readBody(std::size_t limit) {
        bodyLimit = limit;
        return *this;
    }
    RouteOptions& on(RunOn where) {
        runOn = where;
        return *this;
    }
    // The methods the handler serves, blank-separated and exact ("GET" does
    // not take HEAD). The router answers the others with 405.
    RouteOptions& only(std::string_view list, MethodRefusal how = MethodRefusal::plainText) {
        methods = list;
        refusal = how;
        return *this;
    }
    // Wraps the route, method test included (the administration guard): a
    // request it refuses is refused whatever its method.
    RouteOptions& wrappedBy(std::function<Handler(Handler)> w) {
        wrap = std::move(w);
        return *this;
    }

    std::size_t bodyLimit = 0;
    RunOn runOn = RunOn::ioThread;
    std::string_view methods;  // empty: every method
    MethodRefusal refusal = MethodRefusal::plainText;
    std::function<Handler(Handler)> wrap;
};

class Router {
    struct Route;

  public:
    // What a request matched: a route, a redirect to its cleaned path, or
    // nothing (404).
    class Match {
      public:
        // What the server must read before dispatch: the route's body limit,
        // or 0 when the reply needs no body.
        std::size_t bodyLimit() const;
        // The lane that runs dispatch; null when dispatch never blocks (a
        // redirect, a 404, or an inline route) and runs on the I/O thread.
        WorkerPool* lane() const;

      private:
        friend class Router;
        const Route* route_ = nullptr;
        bool redirect_ = false;
    };

    void handle(std::string pattern, Handler handler, RouteOptions options = {});

    Match match(const Request& r) const;
    // Runs the whole chain: security headers, then a redirect for an unclean
    // path, else the matched route (its wrapper, its method test, its handler).
    void dispatch(const Match& m, const Request& r, Response& w) const;
    void dispatch(const Request& r, Response& w) const { dispatch(match(r), r, w); }

  private:
    struct Route {
        std::string method;  // from the pattern; empty: any method
        std::string path;
        Handler run;  // the handler behind its method test and wrapper
        std::size_t bodyLimit;
        RunOn runOn;
    };

    std::vector<Route> routes_;
    std::size_t fallbackIndex_ = SIZE_MAX;
};

}  // namespace tui::http

#include "http/router.h"

#include "base/strings.h"
#include "http/replies.h"
#include "http/request_target.h"

namespace tui::http {

namespace {

bool serves(std::string_view methods, std::string_view method) {
    for (std::string_view m : splitFields(methods))
        if (m == method) return true;
    return false;
}

// The handler behind the route's method test.
Handler withMethods(std::string_view methods, MethodRefusal refusal, Handler handler) {
    if (methods.empty()) return handler;
    return [methods = std::string(methods), refusal, handler = std::move(handler)](const Request& r,
                                                                                   Response& w) {
        if (serves(methods, r.method)) return handler(r, w);
        if (refusal == MethodRefusal::emptyBody) {
            w.status = 405;
            return;
        }
        plainError(w, "Method not allowed", 405);
    };
}

}  // namespace

std::size_t Router::Match::bodyLimit() const {
    return route_ && !redirect_ ? route_->bodyLimit : 0;
}

WorkerPool* Router::Match::lane() const {
    return route_ && !redirect_ ? route_->runOn.lane() : nullptr;
}

void Router::handle(std::string pattern, Handler handler, RouteOptions options) {
    std::string method;
    auto blank = pattern.find(' ');
    if (blank != std::string::npos) {
        method = pattern.substr(0, blank);
        pattern.erase(0, blank + 1);
    }
    Handler run = withMethods(options.methods, options.refusal, std::move(handler));
    if (options.wrap) run = options.wrap(std::move(run));
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(run),
                            options.bodyLimit, options.runOn});
    if (routes_.back().path == "/" && routes_.back().method.empty())
        fallbackIndex_ = routes_.size() - 1;
}

Router::Match Router::match(const Request& r) const {
    Match m;
    if (cleanPath(r.path) != r.path) {
        m.redirect_ = true;
        return m;
    }
    for (const auto& route : routes_) {
        if (route.path == "/" && route.method.empty()) continue;
        if (route.path != r.path) continue;
        if (!route.method.empty() &&
            !(r.method == route.method || (route.method == "GET" && r.method == "HEAD")))
            continue;
        m.route_ = &route;
        return m;
    }
    if (fallbackIndex_ < routes_.size()) m.route_ = &routes_[fallbackIndex_];
    return m;
}

void Router::dispatch(const Match& m, const Request& r, Response& w) const {
    securityHeaders(w);
    if (m.redirect_) {
        std::string location = escapePath(cleanPath(r.path));
        if (!r.query.empty()) location += "?" + r.query;
        redirect(w, r, location, 301);
        return;
    }
    if (!m.route_) {
        plainError(w, "404 page not found", 404);
        return;
    }
    m.route_->run(r, w);
}

}  // namespace tui::http

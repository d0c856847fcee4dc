#include "http/router.h"

#include "http/replies.h"
#include "http/url.h"

namespace tui::http {

namespace {

// Re-escapes a cleaned path for the Location header.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                         std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

bool needsCleaning(const Request& r) { return cleanPath(r.path) != r.path; }

}  // namespace

void Router::handle(std::string pattern, Handler handler, std::size_t bodyLimit, RunOn runOn) {
    std::string method;
    auto blank = pattern.find(' ');
    if (blank != std::string::npos) {
        method = pattern.substr(0, blank);
        pattern.erase(0, blank + 1);
    }
    Route route{std::move(method), std::move(pattern), std::move(handler), bodyLimit, runOn};
    routes_.push_back(std::move(route));
    for (std::size_t i = 0; i < routes_.size(); ++i)
        if (routes_[i].path == "/" && routes_[i].method.empty()) fallbackIndex_ = i;
}

const Router::Route* Router::match(const Request& r) const {
    for (const auto& route : routes_) {
        if (route.path == "/" && route.method.empty()) continue;
        if (route.path != r.path) continue;
        if (!route.method.empty()) {
            bool ok = r.method == route.method || (route.method == "GET" && r.method == "HEAD");
            if (!ok) continue;
        }
        return &route;
    }
    if (fallbackIndex_ < routes_.size()) return &routes_[fallbackIndex_];
    return nullptr;
}

std::size_t Router::bodyLimit(const Request& r) const {
    if (needsCleaning(r)) return 0;
    const Route* route = match(r);
    return route ? route->bodyLimit : 0;
}

WorkerPool* Router::lane(const Request& r) const {
    if (needsCleaning(r)) return nullptr;
    const Route* route = match(r);
    return route ? route->runOn.lane() : nullptr;
}

void Router::dispatch(const Request& r, Response& w) const {
    securityHeaders(w);
    if (needsCleaning(r)) {
        std::string location = escapePath(cleanPath(r.path));
        if (!r.query.empty()) location += "?" + r.query;
        redirect(w, r, location, 301);
        return;
    }
    const Route* route = match(r);
    if (!route) {
        plainError(w, "404 page not found", 404);
        return;
    }
    route->handler(r, w);
}

}  // namespace tui::http

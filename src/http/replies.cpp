#include "http/replies.h"

#include <boost/json/object.hpp>

#include "http/json_out.h"

namespace tui::http {

void writeJSON(Response& w, int status, const boost::json::value& v) {
    w.set("Content-Type", "application/json");
    w.status = status;
    w.fixedBody = {};
    w.body.clear();
    appendJson(w.body, v);
    w.body.push_back('\n');
}

void writeJSON(Response& w, int status, std::shared_ptr<const std::string> json) {
    w.set("Content-Type", "application/json");
    w.status = status;
    w.body.clear();
    w.fixedBody = *json;
    w.bodyOwner = std::move(json);
}

void writeError(Response& w, std::string_view message, int status) {
    boost::json::object o;
    o["error"] = message;
    writeJSON(w, status, o);
}

void plainError(Response& w, std::string_view text, int status) {
    w.remove("Content-Length");
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.fixedBody = {};
    w.body.assign(text);
    w.body.push_back('\n');
}

namespace {
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}
}  // namespace

void redirect(Response& w, const Request& r, std::string_view location, int status) {
    w.set("Location", location);
    w.status = status;
    w.fixedBody = {};
    w.body.clear();
    if (r.method == "GET" || r.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"" + htmlEscape(location) + "\">" +
                 (status == 301 ? "Moved Permanently" : "Found") + "</a>.\n\n";
    }
}

void securityHeaders(Response& w) {
    w.set("X-Content-Type-Options", "nosniff");
    w.set("X-Frame-Options", "SAMEORIGIN");
    w.set("Referrer-Policy", "no-referrer");
    w.set("Cache-Control", "no-store");
    w.set("Content-Security-Policy",
          "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
          "'unsafe-inline'; connect-src 'self'; frame-ancestors 'self'");
}

}  // namespace tui::http

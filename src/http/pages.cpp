#include "http/pages.h"

#include "http/accept_encoding.h"
#include "http/replies.h"
#include "http/resources.h"

namespace tui::http {

namespace {

// HEAD keeps the stored length in its Content-Length, as before there was a
// compressed form; a compressed form that is not smaller is never sent.
void sendStored(const Request& r, Response& w, std::string_view stored, std::string_view gzip) {
    w.status = 200;
    if (r.method == "GET" && gzip.size() < stored.size() && acceptsGzip(r)) {
        w.set("Content-Encoding", "gzip");
        w.set("Vary", "Accept-Encoding");
        w.fixedBody = gzip;
    } else {
        w.fixedBody = stored;
    }
}

}  // namespace

void handleIndex(const Request& r, Response& w) {
    if (r.path != "/") return plainError(w, "404 page not found", 404);
    if (r.method != "GET") return plainError(w, "Method not allowed", 405);
    w.set("Content-Type", "text/html; charset=utf-8");
    sendStored(r, w, resources::page(), resources::pageGzip());
}

void handleIcon(const Request& r, Response& w) {
    w.set("Content-Type", "image/png");
    sendStored(r, w, resources::icon(), resources::iconGzip());
}

}  // namespace tui::http

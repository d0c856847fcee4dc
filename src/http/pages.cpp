#include "http/pages.h"

#include "http/replies.h"
#include "http/resources.h"

namespace tui::http {

void handleIndex(const Request& r, Response& w) {
    if (r.path != "/") return plainError(w, "404 page not found", 404);
    if (r.method != "GET") return plainError(w, "Method not allowed", 405);
    w.set("Content-Type", "text/html; charset=utf-8");
    w.status = 200;
    w.fixedBody = resources::page();
}

void handleIcon(const Request&, Response& w) {
    w.set("Content-Type", "image/png");
    w.status = 200;
    w.fixedBody = resources::icon();
}

}  // namespace tui::http

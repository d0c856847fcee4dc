// The page and icon routes.
#pragma once

#include "http/message.h"

namespace tui::http {

// "/": the management page for GET of exactly "/", 404 for any other path,
// 405 for any other method (HEAD included).
void handleIndex(const Request& r, Response& w);
// "GET /icon.png": the icon; HEAD sends the head only.
void handleIcon(const Request& r, Response& w);

// Both send their bytes gzip-compressed (Content-Encoding: gzip, Vary:
// Accept-Encoding) to a GET that accepts gzip; every other request, HEAD
// included, gets the stored bytes and the same head as without compression.

}  // namespace tui::http

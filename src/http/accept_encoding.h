// Whether a request's Accept-Encoding lets a reply go out gzip-compressed.
// Only the page and the icon are ever compressed (at build time); this says
// which of their two stored forms a request gets.
#pragma once

#include "http/message.h"

namespace tui::http {

// True when the Accept-Encoding headers (all of them, as one list) give gzip
// (or its alias x-gzip) a weight above 0, or leave it unnamed under a "*"
// above 0. A named gzip decides over "*"; a malformed weight counts as 0.
// No header, or an empty one, is false: such a client gets today's reply.
bool acceptsGzip(const Request& r);

}  // namespace tui::http

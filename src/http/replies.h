// The reply helpers every handler uses, and the security headers that go on
// every response.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tui::http {

// Content-Type application/json, the status, then the compact value and "\n".
void writeJSON(Response& w, int status, const boost::json::value& v);
// writeJSON of {"error": message}.
// A JSON reply already written (with its newline), shared without a copy.
void writeJSON(Response& w, int status, std::shared_ptr<const std::string> json);
void writeError(Response& w, std::string_view message, int status);
// The plain-text error reply: text/plain, nosniff, the text and "\n".
void plainError(Response& w, std::string_view text, int status);
// A permanent or temporary redirect, with the short HTML body browsers show
// for GET.
void redirect(Response& w, const Request& r, std::string_view location, int status);

// Sets the five security headers, each replacing any earlier value.
void securityHeaders(Response& w);

}  // namespace tui::http

// The request and response that handlers see. They carry plain values only, so
// handlers run on worker threads and are tested without a server or sockets.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"

namespace tui::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // exactly as sent ("GET", "POST", ...)
    std::string target;  // request target as sent
    std::string path;    // decoded path of the target
    std::string query;   // raw query, without "?"
    HeaderList headers;  // in the order received
    // The client's address and port, "192.0.2.7:50123".
    std::string remoteAddr;
    // The body, read only up to the route's limit (see Route::bodyLimit).
    std::string body;
    // True when more body followed beyond the limit (and was not read).
    bool bodyTruncated = false;
    // Fires when the client goes away while the handler runs (set for
    // handlers on the worker pool; may be null elsewhere).
    std::shared_ptr<Cancel> cancel;

    // First value of a header; names match without regard to letter case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Value of the first cookie with this exact name across all Cookie headers.
    std::optional<std::string> cookie(std::string_view name) const;
    // Value of a query parameter (decoded), if present.
    std::optional<std::string> queryValue(std::string_view name) const;
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    // Bytes that live as long as the process (the page, the icon), or as
    // long as `bodyOwner` (a reply shared by many requests), sent without a
    // copy. When set, `body` is not sent.
    std::string_view fixedBody;
    std::shared_ptr<const void> bodyOwner;

    std::string_view bodyBytes() const {
        return fixedBody.data() != nullptr ? fixedBody : std::string_view(body);
    }

    // Replaces every earlier value of the header.
    void set(std::string_view name, std::string_view value);
    // Adds one more value (for example a second Set-Cookie).
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::optional<std::string_view> header(std::string_view name) const;
};

// True for the statuses whose replies never carry a body (1xx, 204, 304).
bool bodyless(int status);
// The date as a Date header shows it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);
// Appends the status line and headers of a reply: its own headers in order,
// then Date, Content-Length (unless the status is bodyless) and, when the
// connection ends after it, "Connection: close"; then the blank line.
void appendHead(std::string& out, const Response& w, std::string_view date, bool keepAlive);

}  // namespace tui::http

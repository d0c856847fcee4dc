// One send to one target through the outbound client (net/client.h: verified
// TLS, the proxy settings, addresses raced), under its own deadline: the
// body each receiver expects for a batch of messages, and the heartbeat's
// GET. Blocks the caller: for the alerts' thread and the test's worker.
//
// Errors never hold a secret: neither the address (Telegram's token is in
// its path) nor a token; they name the cause only.
#pragma once

#include <chrono>
#include <string>

#include "alerts/alert_settings.h"
#include "alerts/outbox.h"
#include "base/cancel.h"
#include "base/error.h"

namespace tui::alerts {

inline constexpr auto sendDeadline = std::chrono::seconds(15);

struct Request {
    std::string method;  // "POST" or "GET"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What a target is sent for a batch, in `language`. Pure.
Request requestFor(const Target& t, const Batch& b, std::string_view language);
// The heartbeat's ping.
Request pingFor(const Target& t);

// Sends it; a reply other than 2xx is an error ("HTTP 403").
Expected<void> send(const Target& t, const Request& r, Cancel& cancel,
                    std::chrono::milliseconds deadline = sendDeadline);

}  // namespace tui::alerts

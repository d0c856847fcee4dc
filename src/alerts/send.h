// One send to one target through the outbound client (net/client.h: verified
// TLS, the proxy settings, addresses raced), under its own deadline: the
// body each receiver expects for a batch of messages, and the heartbeat's
// GET; an e-mail goes to its mail server (net/smtp_client.h, no proxy).
// Blocks the caller: for the alerts' thread and the test's worker.
//
// Errors never hold a secret: neither the address (Telegram's token is in
// its path) nor a token or password; they name the cause only.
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
    std::string method;  // "POST" or "GET"; for an e-mail target, "SMTP"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // an e-mail's text
    std::string subject;  // an e-mail's subject
};

// The e-mail for a request to an e-mail target, as sent at `date` with
// `messageId`; `eightBit` when the server offered 8BITMIME. Pure.
std::string mailFor(const Target& t, const Request& r, bool eightBit,
                    std::chrono::system_clock::time_point date, const std::string& messageId);

// What a target is sent for a batch, in `language`. Pure.
Request requestFor(const Target& t, const Batch& b, std::string_view language);
// The heartbeat's ping.
Request pingFor(const Target& t);

// Sends it; a reply other than 2xx is an error ("HTTP 403"), and so is a
// mail server's refusal, in net/smtp_client.h's words.
Expected<void> send(const Target& t, const Request& r, Cancel& cancel,
                    std::chrono::milliseconds deadline = sendDeadline);

}  // namespace tui::alerts

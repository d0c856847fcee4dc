// Mail submission (RFC 5321, RFC 3207 STARTTLS, RFC 4954 AUTH): one message
// to a mail server under one deadline for the whole exchange, ended early by
// a cancel. Implicit TLS (`tls`, usually port 465) or STARTTLS (usually 587
// or 25), which is required: a server that does not offer it is refused,
// and after TLS the client says EHLO again and forgets what was offered
// before. Credentials go only over TLS, by AUTH PLAIN or AUTH LOGIN as
// offered. TLS has the outbound client's checks (net/tls_client.h); names
// are resolved by c-ares and addresses raced (net/dial.h); proxy settings do
// not apply.
//
// It runs its own event loop on the calling thread, so it blocks the caller
// and no one else: for worker threads and background tasks only. Memory is
// bounded: one reply line (net/smtp_reply.h) and the message.
//
// Errors are our own words with the server's reply code and text where it
// gave one ("the server refused the user name or password: 535 5.7.8 …");
// they never hold the password.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tui::net {

enum class SmtpSecurity { tls, starttls };

struct SmtpRequest {
    std::string host;
    std::uint16_t port = 587;
    SmtpSecurity security = SmtpSecurity::starttls;
    std::string username;  // empty: no AUTH
    std::string password;
    std::string from;
    std::vector<std::string> to;
    // The message for what the server offers: whether it takes 8BITMIME.
    // Ends in CRLF; dot-stuffing is the client's.
    std::function<std::string(bool eightBitMime)> message;
    std::chrono::milliseconds timeout{15000};
};

Expected<void> sendMail(const SmtpRequest& request, Cancel& cancel);

// The name EHLO gives: the machine's host name when it is fully qualified,
// else the connection's own address as a literal ("[192.0.2.1]",
// "[IPv6:2001:db8::1]").
std::string ehloName(std::string_view hostName, const boost::asio::ip::address& local);

}  // namespace tui::net

// The owner's choice of the connector's protocol to Cloudflare's edge:
// "auto" (the connector starts on QUIC and falls back to HTTP/2), "http2"
// where outbound UDP is blocked, or "quic". Kept in `connector-settings.json`
// in the data directory and served at /api/connector-settings.
//
// A missing file means "auto"; an unreadable or invalid one too, with one log
// line. A save that changes the protocol restarts the connector, as a token
// save does; saving the value in force changes nothing. `mu` makes saves one
// at a time (they share the ".new" file) and is never held by the supervisor.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tui::tunnel {

class Manager;

inline constexpr const char* connectorSettingsFile = "connector-settings.json";
inline constexpr std::size_t connectorSettingsBodyLimit = 4096;

// The protocol named in a request body or the file, when it is one of the
// three; nothing otherwise.
std::optional<std::string> protocolFromBody(std::string_view body);
std::optional<std::string> protocolFromFile(std::string_view text);

class ConnectorSettings {
  public:
    // Reads the file and puts its protocol in force in the manager, before
    // the supervisor's first start.
    explicit ConnectorSettings(Manager& m);

    // GET: {"protocol":...}. PUT (application/json only): the new choice.
    // The route refuses other methods.
    void serveHTTP(const http::Request& r, http::Response& w);

  private:
    Manager& m_;
    const std::string path_;
    std::mutex mu_;
};

}  // namespace tui::tunnel

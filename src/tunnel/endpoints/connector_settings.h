// The owner's connector options (connector_options.h): the protocol to
// Cloudflare's edge ("auto": the connector starts on QUIC and falls back to
// HTTP/2; "http2" where outbound UDP is blocked; "quic"), the edge IP
// version, the region and post-quantum key agreement. Kept in
// `connector-settings.json` in the data directory and served at
// /api/connector-settings.
//
// A missing file means the defaults; an unreadable or invalid one too, with
// one log line; a file of a protocol alone (as older releases wrote) leaves
// the others at their defaults. Members at their defaults are left out of
// the file and the replies, so those read as they did before the other
// options came. A PUT names some members or all; the others keep their
// values. A save that changes anything restarts the connector, as a token
// save does; saving the values in force changes nothing. `mu` makes saves
// one at a time (they share the ".new" file) and is never held by the
// supervisor.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "tunnel/connector/connector_options.h"

namespace tui::tunnel {

class Manager;

inline constexpr const char* connectorSettingsFile = "connector-settings.json";
inline constexpr std::size_t connectorSettingsBodyLimit = 4096;

// The options a stored file holds: a valid protocol, and the other members
// valid or absent. Nothing for any other text.
std::optional<ConnectorOptions> optionsFromFile(std::string_view text);
// The options a PUT body asks for: `current` with the members the body names
// replaced. A body that is not JSON, names no member, or gives one a value it
// cannot take is refused with the reply's text.
Expected<ConnectorOptions> optionsFromBody(std::string_view body, const ConnectorOptions& current);
// The file's bytes (and the reply's, less its newline).
std::string encodeOptions(const ConnectorOptions& o);

class ConnectorSettings {
  public:
    // Reads the file and puts its protocol in force in the manager, before
    // the supervisor's first start.
    explicit ConnectorSettings(Manager& m);

    // Told of every save (`changed`: it changed the options, which are on
    // file and in force; the connector restarts after it returns) with the
    // options before it; `throughTunnel`: the request came through the
    // tunnel. Set at start-up, before requests come.
    using Saved =
        std::function<void(bool changed, const ConnectorOptions& before, bool throughTunnel)>;
    void onSave(Saved fn) { saved_ = std::move(fn); }
    // Puts options back (the file's text, as encodeOptions writes it) and
    // restarts the connector.
    Expected<void> putBack(std::string_view text);

  private:
    friend void handleConnectorSettings(ConnectorSettings& c, const http::Request& r,
                                        http::Response& w);

    Manager& m_;
    const std::string path_;
    std::mutex mu_;
    Saved saved_;  // fixed before requests come
};

// GET: {"protocol":...} and the members not at their defaults. PUT
// (application/json only): the new choice, answered as GET. The route
// refuses other methods.
void handleConnectorSettings(ConnectorSettings& c, const http::Request& r, http::Response& w);

}  // namespace tui::tunnel

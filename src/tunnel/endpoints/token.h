// The tunnel token the owner pastes: picked out of a pasted installation
// command, checked, and saved to the token file by /api/token.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "http/message.h"

namespace tui::tunnel {

constexpr std::size_t tokenBodyLimit = 16384;

// The token in a pasted text (already trimmed): the last word that begins
// with "eyJ" once quotes are stripped from its ends, else the whole text
// with quotes stripped from its ends.
std::string extractToken(std::string_view text);

// 40 to 4096 bytes of A-Z a-z 0-9 _ - . = + /.
bool validToken(std::string_view token);

class Manager;
// How a checked token is saved: the manager's save, or the owner of
// connector changes' (which may watch the new token); `throughTunnel`: the
// request came through the tunnel.
using SaveToken =
    std::function<std::expected<void, ReplaceError>(std::string_view token, bool throughTunnel)>;
// /api/token, for POST only (the route refuses other methods): JSON
// {"token": ...} of at most tokenBodyLimit bytes, saved and the connector
// restarted from it.
void handleToken(const SaveToken& save, const http::Request& r, http::Response& w);
void handleToken(Manager& m, const http::Request& r, http::Response& w);

}  // namespace tui::tunnel

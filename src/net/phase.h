// The phases of one outbound HTTP exchange, and the one place that words a
// failure in each. A phase has one name, the one a timeout gives
// ("timeout exceeded while connecting"); a cancel reads "context canceled"
// whatever the phase; the operation's own error reads as Go's client words
// it for that phase (a connection closed while a head was awaited is "EOF",
// while a body was read "unexpected EOF"). Causes only: the caller adds
// what it knows besides (the address dialled, `Get "<address>": `).
// Pure: no I/O, no state.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace tui::net {

enum class Phase {
    resolving,        // looking the host up
    connecting,       // dialling it (or the proxy), writing a proxy's CONNECT
    proxyReply,       // reading the proxy's answer to CONNECT: still connecting
    tlsHandshake,     // TLS with the server
    sending,          // writing the request
    awaitingHeaders,  // reading the reply's head
    readingBody,      // reading the reply's body
};

// What ended the exchange before the step's own result: nothing, the cancel
// or the deadline.
enum class Stop { none, cancelled, timedOut };

// "resolving", "connecting", "in the TLS handshake", "sending the request",
// "awaiting headers", "reading body".
std::string_view phaseName(Phase phase);

// "context canceled" or "timeout exceeded while <during>"; for a stop only.
std::string stopText(Stop stop, std::string_view during);

// Why a step of `phase` failed: a stop comes before the operation's own
// error `ec`.
std::string phaseError(Phase phase, Stop stop, const boost::system::error_code& ec);

}  // namespace tui::net

/*
 * Turns the way a step ended into the text its caller reports. phaseError settles the cause in
 * order: a stop goes to stopText with the name from phaseName, a loop that ran dry keeps its own
 * message, and what remains is worded by phase.
 */
#include "net/phase.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/run_step.h"
#include "net/tls_client.h"

namespace tui::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::string_view phaseName(Phase phase) {
    switch (phase) {
        case Phase::resolving:
            return "resolving";
        case Phase::connecting:
        case Phase::proxyReply:
            return "connecting";
        case Phase::tlsHandshake:
            return "in the TLS handshake";
        case Phase::sending:
            return "sending the request";
        case Phase::awaitingHeaders:
            return "awaiting headers";
        case Phase::readingBody:
            return "reading body";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // about a phase left out.
    return "connecting";
}

std::string stopText(Stop stop, std::string_view during) {
    // The phase plays no part in a cancel, so `during` goes unused here.
    if (stop == Stop::cancelled) return "context canceled";
    return "timeout exceeded while " + std::string(during);
}

std::string phaseError(Phase phase, Stop stop, const boost::system::error_code& ec) {
    if (stop != Stop::none) return stopText(stop, phaseName(phase));
    // Our own fault, in no peer's words.
    if (ec == StepError::ranOutOfWork) return ec.message();
    // A TLS peer that closes without close_notify has closed all the same.
    const bool closed = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                        ec == asio::ssl::error::stream_truncated;
    // One code can read differently by phase: eof gives "EOF" while headers are awaited,
    // "unexpected EOF" in the body, and its plain message while sending.
    switch (phase) {
        case Phase::tlsHandshake:
            return tlsErrorText(nullptr, ec);
        case Phase::proxyReply:
            if (closed) return "EOF";
            return "malformed HTTP response: " + ec.message();
        case Phase::awaitingHeaders:
            if (closed) return "EOF";
            // Tested before the general answer, which would call an oversize head malformed.
            if (ec == bhttp::error::header_limit) return "reply head too large";
            return "malformed HTTP response: " + ec.message();
        case Phase::readingBody:
            // Beast reports partial_message when the stream ends inside a message already begun.
            if (closed || ec == bhttp::error::partial_message) return "unexpected EOF";
            return ec.message();
        case Phase::resolving:
        case Phase::connecting:
        case Phase::sending:
            break;
    }
    return ec.message();
}

}  // namespace tui::net

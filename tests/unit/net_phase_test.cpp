// How a failure reads in each phase of an outbound exchange: the one table
// of the texts that the update page, the alert log and the callers' own
// errors show after `Get "<address>": `.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/phase.h"
#include "net/run_step.h"

namespace tui::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The text depends on three inputs in a fixed order: a stop decides first, then the error code,
// and the phase chooses the wording. The same code can therefore read differently from row to row.
TEST(PhaseError, Table) {
    // No error at all: the rows that pair it with a stop show that the stop alone is enough for
    // the text.
    const error_code none;
    // The first of three forms in which a peer's close arrives, followed by the HTTP parser's and
    // the TLS layer's. While headers are awaited all three read "EOF"; within a body, eof and
    // truncated read "unexpected EOF".
    const error_code eof = asio::error::eof;
    const error_code endOfStream = bhttp::error::end_of_stream;
    const error_code truncated = asio::ssl::error::stream_truncated;
    // While a reply head is being read, a reset is reported behind "malformed HTTP response: "; in
    // the body phase it stands alone. The words after the prefix are the platform's own message
    // for the error.
    const error_code reset = asio::error::connection_reset;
    const error_code refused = asio::error::connection_refused;
    const error_code pipe = asio::error::broken_pipe;
    // The proxy's reply and the server's reply word this limit differently, so both phases have a
    // row.
    const error_code headLimit = bhttp::error::header_limit;
    const error_code badVersion = bhttp::error::bad_version;
    // The parser's word for a body that ended too early; it must read the same as a bare close in
    // that phase.
    const error_code partial = bhttp::error::partial_message;
    // A raw OpenSSL code. The expected text shows it as eight upper-case hex digits, with the
    // leading zero kept.
    const error_code tlsAlert(0x0A000418, asio::error::get_ssl_category());
    // The code runStep returns when the loop has no work left. With a timeout set as well, the
    // timeout still gives the text.
    const error_code dry = StepError::ranOutOfWork;
    // Stop and code can both be set in one row, which is how the order between them is tested.
    struct Case {
        Phase phase;
        Stop stop;
        error_code ec;
        const char* want;
    } cases[] = {
        // The deadline names the phase, once each.
        {Phase::resolving, Stop::timedOut, none, "timeout exceeded while resolving"},
        {Phase::connecting, Stop::timedOut, none, "timeout exceeded while connecting"},
        {Phase::proxyReply, Stop::timedOut, none, "timeout exceeded while connecting"},
        {Phase::tlsHandshake, Stop::timedOut, none, "timeout exceeded while in the TLS handshake"},
        {Phase::sending, Stop::timedOut, none, "timeout exceeded while sending the request"},
        {Phase::awaitingHeaders, Stop::timedOut, none, "timeout exceeded while awaiting headers"},
        {Phase::readingBody, Stop::timedOut, none, "timeout exceeded while reading body"},
        // A stop comes before what the closed socket then said.
        {Phase::awaitingHeaders, Stop::timedOut, asio::error::operation_aborted,
         "timeout exceeded while awaiting headers"},
        {Phase::readingBody, Stop::timedOut, dry, "timeout exceeded while reading body"},
        {Phase::resolving, Stop::cancelled, none, "context canceled"},
        {Phase::connecting, Stop::cancelled, asio::error::operation_aborted, "context canceled"},
        {Phase::readingBody, Stop::cancelled, eof, "context canceled"},
        // The operation's own error, as the phase words it.
        {Phase::connecting, Stop::none, refused, "Connection refused"},
        {Phase::connecting, Stop::none, pipe, "Broken pipe"},
        {Phase::proxyReply, Stop::none, eof, "EOF"},
        {Phase::proxyReply, Stop::none, endOfStream, "EOF"},
        {Phase::proxyReply, Stop::none, headLimit,
         "malformed HTTP response: header limit exceeded"},
        {Phase::proxyReply, Stop::none, reset, "malformed HTTP response: Connection reset by peer"},
        {Phase::tlsHandshake, Stop::none, tlsAlert, "tls: handshake failed (error 0A000418)"},
        {Phase::tlsHandshake, Stop::none, truncated, "tls: stream truncated"},
        {Phase::sending, Stop::none, pipe, "Broken pipe"},
        {Phase::awaitingHeaders, Stop::none, eof, "EOF"},
        {Phase::awaitingHeaders, Stop::none, endOfStream, "EOF"},
        {Phase::awaitingHeaders, Stop::none, truncated, "EOF"},
        {Phase::awaitingHeaders, Stop::none, headLimit, "reply head too large"},
        {Phase::awaitingHeaders, Stop::none, badVersion, "malformed HTTP response: bad version"},
        {Phase::awaitingHeaders, Stop::none, reset,
         "malformed HTTP response: Connection reset by peer"},
        {Phase::readingBody, Stop::none, partial, "unexpected EOF"},
        {Phase::readingBody, Stop::none, eof, "unexpected EOF"},
        {Phase::readingBody, Stop::none, truncated, "unexpected EOF"},
        {Phase::readingBody, Stop::none, reset, "Connection reset by peer"},
        // A loop that ran dry is our fault in every phase, never the peer's
        // nor the deadline's.
        {Phase::awaitingHeaders, Stop::none, dry, "event loop ran out of work"},
        {Phase::proxyReply, Stop::none, dry, "event loop ran out of work"},
        {Phase::tlsHandshake, Stop::none, dry, "event loop ran out of work"},
    };
    for (const auto& c : cases) {
        // The phase and the code's message are printed because the compared texts alone would not
        // tell which row failed; waiting for the proxy, for one, times out with the same words as
        // connecting.
        EXPECT_EQ(phaseError(c.phase, c.stop, c.ec), c.want)
            << phaseName(c.phase) << ", " << c.ec.message();
    }
}

}  // namespace
}  // namespace tui::net

/*
 * Maps each close reason to a string literal, so the returned view stays valid for the whole run.
 */
#include "http/close_reason.h"

namespace tui::http {

std::string_view closeReasonName(CloseReason reason) {
    // Without a default case, compiler switch warnings can point out an enumerator that has no
    // name here.
    switch (reason) {
        case CloseReason::done:
            return "done";
        case CloseReason::peerClosed:
            return "peer closed";
        case CloseReason::readFailed:
            return "read failed";
        case CloseReason::writeFailed:
            return "write failed";
        case CloseReason::timeout:
            return "timeout";
        case CloseReason::handshakeFailed:
            return "handshake failed";
        case CloseReason::plainHttp:
            return "plain http";
        case CloseReason::evicted:
            return "evicted";
        case CloseReason::shutdown:
            return "shutdown";
        case CloseReason::addressCap:
            return "address cap";
        case CloseReason::overallCap:
            return "overall cap";
        case CloseReason::noTls:
            return "no tls";
    }
    // Reached only by a value outside the enumerators, such as a cast number.
    return "unknown";
}

}  // namespace tui::http

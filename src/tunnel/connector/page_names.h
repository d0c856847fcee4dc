// The public names under which the tunnel brings a visitor to this very page:
// those of ingress rules whose service is "https://" to a loopback address,
// "localhost" or one of this machine's addresses, at our port. An owner far
// away reaches the page that way, and the connector passes the public name
// on as Host, so the Host check must know them.
//
// Learnt from each configuration the connector states (its log line, its
// /config); the latest replaces the earlier. The machine's addresses are
// read at each learning. Thread-safe: a mutex held only to copy or compare.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/connector/ingress_config.h"

namespace tui::tunnel {

// The port of the page a rule's service points at, or 0 when the service is
// not "https://" to a local address (`own`: the machine's addresses, as
// text).
std::uint16_t pagePort(std::string_view service, const std::vector<std::string>& own);

// The machine's interface addresses, as text.
std::vector<std::string> ownAddresses();

class PageNames {
  public:
    void learn(const IngressConfig& config);
    // Whether a rule sends `name` (lower case, no trailing dot) to `port`.
    bool sendsHere(std::string_view name, std::uint16_t port) const;

  private:
    struct Name {
        std::string pattern;  // the rule's hostname, lower case; may be "*.zone"
        std::uint16_t port;
    };
    mutable std::mutex mu_;
    std::vector<Name> names_;  // guarded by mu_
};

}  // namespace tui::tunnel

// Which names a request may carry in Host: the cure for DNS rebinding. A page
// whose own name an attacker points at us is same-origin with itself, so the
// origin checks cannot tell it from the owner's page; the name it sends in
// Host can. Accepted: IP literals (IPv6 in brackets) and "localhost", the
// names of the certificate being served, the machine's names, the names the
// owner lists, and whatever `alsoAllowed` accepts (the tunnel's public names
// of this page). Names compare port aside, letter case ignored and a trailing
// dot ignored. Used on the I/O thread: no lookups, no files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tui::http {

// The name in a Host value: lower case, port and one trailing dot dropped,
// an IPv6 literal without its brackets. Empty for a value that names no host
// (an unbracketed IPv6 address, a bad port, a blank).
std::string hostName(std::string_view hostHeader);

// An IPv4 or IPv6 address (a name from hostName).
bool isIpLiteral(const std::string& name);

// TLS's rule for a certificate's name (RFC 6125): equal, or "*.rest" for
// exactly one leftmost label of the name. Both in lower case.
bool nameMatches(std::string_view pattern, std::string_view name);

// A name as the lists keep it: lower case, one trailing dot dropped.
std::string normalName(std::string_view name);

// The machine's names: its host name alone, with ".local", and with each
// domain of resolv.conf's "search" and "domain" lines.
std::vector<std::string> machineNames(std::string_view hostname, std::string_view resolvConf);
// The same from uname and /etc/resolv.conf, read now.
std::vector<std::string> machineNames();

// The names of a comma-separated list (BRIMVALE_TUNNEL_UI_HOSTS); blanks
// around each are ignored.
std::vector<std::string> listedNames(std::string_view list);

class HostCheck {
  public:
    HostCheck(std::vector<std::string> names = {},
              std::function<bool(std::string_view name)> alsoAllowed = {});

    // Whether a request may carry `hostHeader` (its raw value), given the
    // names of the certificate in use.
    bool accepts(std::string_view hostHeader, const std::vector<std::string>& certNames) const;

  private:
    std::vector<std::string> names_;
    std::function<bool(std::string_view)> alsoAllowed_;
};

// The plain-text body of the 421 refusal: the name (cleaned) and how the
// owner allows it, in English and Norwegian.
std::string misdirectedText(std::string_view hostHeader);

}  // namespace tui::http

/*
 * Decides whether a request's Host header names this server. The header is first reduced to a
 * bare, lower-case name, then compared with localhost, IP literals, the configured names, the
 * certificate's names and last a callback. The name lists are built from the machine's own name,
 * its resolver file or a comma-separated setting, and pass through the same normalising, so that
 * plain string comparison is enough.
 */
#include "http/host_check.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/strings.h"

namespace tui::http {

namespace {

constexpr std::size_t maxResolvConf = 64 * 1024;
// How much of a refused name the reply repeats.
constexpr std::size_t maxShownName = 100;

// Checks the form only, one to five digits; 99999 passes, since the port is dropped and never used
// as a number.
bool isPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void addName(std::vector<std::string>& names, std::string_view name) {
    std::string n = normalName(trimSpace(name));
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end())
        names.push_back(std::move(n));
}

}  // namespace

// Drops one trailing dot, the root of a full DNS name, and lowers ASCII letters only, whatever the
// locale.
std::string normalName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Empty means malformed or missing. "NAS:8443" gives "nas" and "[::1]:8443" gives "::1"; a bare
// "::1" is refused, because what follows its first colon is not a port.
std::string hostName(std::string_view h) {
    std::string_view name;
    if (h.starts_with('[')) {
        const auto close = h.find(']');
        if (close == std::string_view::npos) return {};
        name = h.substr(1, close - 1);
        const auto rest = h.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1)))) return {};
        return name.empty() ? std::string() : normalName(name);
    }
    const auto colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string_view::npos && !isPort(h.substr(colon + 1))) return {};
    return normalName(name);
}

bool isIpLiteral(const std::string& name) {
    unsigned char addr[16];
    return ::inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// The star stands for exactly one whole first label: "*.home.lan" matches "nas.home.lan", but
// neither "home.lan" nor "a.nas.home.lan". Letter case is not folded here, so both sides must come
// in the same case.
bool nameMatches(std::string_view pattern, std::string_view name) {
    if (pattern == name) return true;
    if (!pattern.starts_with("*.")) return false;
    const auto dot = name.find('.');
    return dot != 0 && dot != std::string_view::npos && name.substr(dot) == pattern.substr(1);
}

// For the host "nas" and a line "search home.lan" the result is nas, nas.local and nas.home.lan.
// Without a host name the list is empty, as there is nothing to put before the domains.
std::vector<std::string> machineNames(std::string_view hostname, std::string_view resolvConf) {
    std::vector<std::string> names;
    const std::string host = normalName(trimSpace(hostname));
    if (host.empty()) return names;
    addName(names, host);
    addName(names, host + ".local");
    while (!resolvConf.empty()) {
        const auto end = resolvConf.find('\n');
        const auto fields = splitFields(resolvConf.substr(0, end));
        resolvConf =
            end == std::string_view::npos ? std::string_view() : resolvConf.substr(end + 1);
        if (fields.empty() || (fields[0] != "search" && fields[0] != "domain")) continue;
        for (std::size_t i = 1; i < fields.size(); ++i)
            if (fields[i] != ".") addName(names, host + "." + normalName(fields[i]));
    }
    return names;
}

std::vector<std::string> machineNames() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    auto conf = readSmallFile("/etc/resolv.conf", maxResolvConf);
    // An unreadable resolver file only costs the domain names; the host and its .local form
    // remain.
    return machineNames(u.nodename, conf ? std::string_view(*conf) : std::string_view());
}

std::vector<std::string> listedNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const auto comma = list.find(',');
        addName(names, list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return names;
}

HostCheck::HostCheck(std::vector<std::string> names,
                     std::function<bool(std::string_view name)> alsoAllowed)
    : names_(std::move(names)), alsoAllowed_(std::move(alsoAllowed)) {}

bool HostCheck::accepts(std::string_view hostHeader,
                        const std::vector<std::string>& certNames) const {
    const std::string name = hostName(hostHeader);
    if (name.empty()) return false;
    // Address literals pass without a list, since a name that someone else points at this machine
    // through DNS is never one.
    if (name == "localhost" || isIpLiteral(name)) return true;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    for (const auto& pattern : certNames)
        if (nameMatches(pattern, name)) return true;
    // Calling an empty std::function throws, so it is tested first; the callback is asked only
    // when every list has missed.
    return alsoAllowed_ && alsoAllowed_(name);
}

std::string misdirectedText(std::string_view hostHeader) {
    std::string shown;
    // Spaces, control bytes, quotes and non-ASCII bytes become question marks, so the name cannot
    // break the line or end the quotes around it. A two-byte UTF-8 letter shows as two marks.
    for (char c : hostHeader.substr(0, maxShownName))
        shown += (c > ' ' && c < 0x7f && c != '"') ? c : '?';
    return "This page does not answer to the name \"" + shown +
           "\". To allow it, add it to HOSTS= in tunnel-ui.conf (HOSTS=name1,name2) and "
           "restart the app.\n"
           "Denne siden svarer ikke på navnet \"" +
           shown +
           "\". For å tillate det, legg det til i HOSTS= i tunnel-ui.conf (HOSTS=navn1,navn2) og "
           "start appen på nytt.";
}

}  // namespace tui::http

/*
 * Works out which public hostnames lead back to a page on this machine. learn reads the interface
 * addresses, has pagePort turn each rule's service into a local port or 0, and replaces the stored
 * list with the names that gave a port. sendsHere then looks up a name and port in that list.
 * Addresses are compared as 16 bytes, not as text, so different spellings of one address are
 * equal.
 */
#include "tunnel/connector/page_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "http/host_check.h"
#include "tunnel/connector/service_address.h"

namespace tui::tunnel {

namespace {

// The address's 16 bytes (IPv4 mapped into IPv6), or false for a name.
bool addressBytes(const std::string& host, unsigned char out[16]) {
    if (::inet_pton(AF_INET6, host.c_str(), out) == 1) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
}

bool isLocal(const std::string& host, const std::vector<std::string>& own) {
    if (equalsIgnoreCase(host, "localhost")) return true;
    unsigned char a[16];
    if (!addressBytes(host, a)) return false;
    static constexpr unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, loop6, 16) == 0) return true;
    if (std::memcmp(a, mapped, 12) == 0 && a[12] == 127) return true;
    return std::any_of(own.begin(), own.end(), [&](const std::string& o) {
        unsigned char b[16];
        return addressBytes(o, b) && std::memcmp(a, b, 16) == 0;
    });
}

}  // namespace

std::uint16_t pagePort(std::string_view service, const std::vector<std::string>& own) {
    constexpr std::string_view scheme = "https://";
    if (service.size() < scheme.size() ||
        !equalsIgnoreCase(service.substr(0, scheme.size()), scheme))
        return 0;
    auto a = serviceAddress(service);
    if (!a || a->kind != ServiceAddress::Kind::tcp) return 0;
    // A zone (fe80::1%eth0) is no part of the address compared.
    std::string host = a->host.substr(0, a->host.find('%'));
    return isLocal(host, own) ? a->port : 0;
}

std::vector<std::string> ownAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs leaves this pointer null for an interface without an address.
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN];
        const void* where = nullptr;
        if (i->ifa_addr->sa_family == AF_INET)
            where = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        else if (i->ifa_addr->sa_family == AF_INET6)
            where = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        // `where` stays null for families other than IPv4 and IPv6, such as the link-layer entries
        // Linux lists.
        if (where && ::inet_ntop(i->ifa_addr->sa_family, where, text, sizeof text))
            out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

void PageNames::learn(const IngressConfig& config) {
    const auto own = ownAddresses();
    std::vector<Name> names;
    for (const auto& rule : config.rules) {
        if (rule.hostname.empty()) continue;
        // 0 can stand for "not local" because serviceAddress never yields port 0 for a tcp
        // service.
        if (const auto port = pagePort(rule.service, own))
            names.push_back({http::normalName(rule.hostname), port});
    }
    // The interfaces are read and the names built before locking, so sendsHere waits only for the
    // move. A configuration without matching rules empties the list.
    std::lock_guard lock(mu_);
    names_ = std::move(names);
}

bool PageNames::sendsHere(std::string_view name, std::uint16_t port) const {
    std::lock_guard lock(mu_);
    return std::any_of(names_.begin(), names_.end(), [&](const Name& n) {
        return n.port == port && http::nameMatches(n.pattern, name);
    });
}

}  // namespace tui::tunnel

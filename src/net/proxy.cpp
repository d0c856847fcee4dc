#include "net/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/base64.h"
#include "base/strings.h"

namespace tui::net {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

namespace {

std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<ip::address> ipOf(std::string_view text) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

// Whether a CIDR block ("10.0.0.0/8", "fe80::/10") holds `a`; nullopt when
// `entry` is no CIDR block.
std::optional<bool> cidrHolds(const std::string& entry, const std::optional<ip::address>& a) {
    boost::system::error_code ec;
    if (auto n = ip::make_network_v4(entry, ec); !ec)
        return a && a->is_v4() &&
               ip::network_v4(a->to_v4(), n.prefix_length()).network() == n.network();
    if (auto n = ip::make_network_v6(entry, ec); !ec)
        return a && a->is_v6() &&
               ip::network_v6(a->to_v6(), n.prefix_length()).network() == n.network();
    return std::nullopt;
}

// One NO_PROXY entry (already trimmed and in lower case) against the host
// and port asked for, as Go matches it: "*", an address or a CIDR block, or
// a domain ("foo.com" is it and its subdomains, ".foo.com" and "*.foo.com"
// only the subdomains), each with an optional ":port".
bool matches(std::string entry, const std::string& host, const std::optional<ip::address>& hostIp,
             std::uint16_t port) {
    if (entry == "*") return true;
    if (auto inside = cidrHolds(entry, hostIp)) return *inside;
    std::string entryPort;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < entry.size() && entry[close + 1] == ':')
            entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
    } else if (const auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
        entryPort = entry.substr(colon + 1);
        entry.resize(colon);
    }
    if (entry.empty()) return false;
    const bool portOk = entryPort.empty() || entryPort == std::to_string(port);
    if (auto entryIp = ipOf(entry)) return hostIp && *hostIp == *entryIp && portOk;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    const bool alsoItself = entry.front() != '.';
    if (alsoItself) entry.insert(entry.begin(), '.');
    const bool hit = host.ends_with(entry) || (alsoItself && host == entry.substr(1));
    return hit && portOk;
}

std::string basicAuthorization(const std::string& credentials) {
    return "Basic " + base64(credentials);
}

Expected<Proxy> parseProxy(const std::string& text) {
    auto v = urls::parse_uri(urls::string_view(text.data(), text.size()));
    // Like Go: an address without a scheme is an http proxy's.
    const std::string withScheme = "http://" + text;
    if (!v || !v->has_authority() || v->encoded_host().empty())
        v = urls::parse_uri(urls::string_view(withScheme.data(), withScheme.size()));
    if (!v) return fail("invalid proxy address");
    if (lowerCase(v->scheme()) != "http") return fail("unsupported proxy scheme");
    Proxy p;
    if (v->host_type() == urls::host_type::ipv6)
        p.host = v->host_ipv6_address().to_string();
    else if (v->host_type() == urls::host_type::ipv4 || v->host_type() == urls::host_type::name)
        p.host = v->host();
    if (p.host.empty()) return fail("invalid proxy address");
    if (v->has_port() && !v->port().empty()) {
        auto n = parseInt64(v->port());
        if (!n || *n < 1 || *n > 65535) return fail("invalid proxy port");
        p.port = static_cast<std::uint16_t>(*n);
    }
    if (v->has_userinfo())
        p.authorization = basicAuthorization(std::string(v->user()) + ":" + v->password());
    return p;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
    return {envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

Expected<std::optional<Proxy>> proxyFor(const Url& u, const ProxySettings& settings) {
    if (u.scheme != "https" || settings.httpsProxy.empty()) return std::nullopt;
    const std::string host = lowerCase(u.host);
    const auto hostIp = ipOf(host);
    if (host == "localhost" || (hostIp && hostIp->is_loopback())) return std::nullopt;
    std::string_view list = settings.noProxy;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string entry = lowerCase(trimSpace(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (!entry.empty() && matches(entry, host, hostIp, u.port)) return std::nullopt;
    }
    auto p = parseProxy(settings.httpsProxy);
    if (!p) return std::unexpected(p.error());
    return std::optional<Proxy>(std::move(*p));
}

}  // namespace tui::net

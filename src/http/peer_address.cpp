#include "http/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace tui::http {

PeerAddress parsePeerAddress(std::string_view text) {
    if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    const std::string s(text.substr(0, text.find('%')));
    PeerAddress a;
    unsigned char b[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, s.c_str(), b) == 1) {
        a.ok = true;
        a.loopback = b[0] == 127;
        a.key = a.text = ::inet_ntop(AF_INET, b, out, sizeof out);
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return a;
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0)
        return parsePeerAddress(std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                                std::to_string(b[14]) + "." + std::to_string(b[15]));
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    a.ok = true;
    a.loopback = std::memcmp(b, one, 16) == 0;
    a.text = ::inet_ntop(AF_INET6, b, out, sizeof out);
    std::memset(b + 8, 0, 8);
    a.key = std::string(::inet_ntop(AF_INET6, b, out, sizeof out)) + "/64";
    return a;
}

std::string_view hostOf(std::string_view remote) {
    const auto colon = remote.rfind(':');
    return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::optional<std::string_view> tunnelVisitor(const Request& r) {
    if (!parsePeerAddress(hostOf(r.remoteAddr)).loopback) return std::nullopt;
    auto visitor = r.header("Cf-Connecting-IP");
    if (!visitor) return std::nullopt;
    const std::string_view v = trimSpace(*visitor);
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace tui::http

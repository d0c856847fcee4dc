#include "lock/attempts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace tui::lock {

namespace {

// An address as a bucket: IPv4 whole, IPv6 by its /64 (one host holds a
// whole /64 and picks addresses in it at will).
struct Address {
    bool ok = false;
    bool loopback = false;
    std::string key;
    std::string text;  // the whole address, as inet_ntop writes it
};

Address parseAddress(std::string_view text) {
    if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    const std::string s(text.substr(0, text.find('%')));
    Address a;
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
        return parseAddress(std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                            std::to_string(b[14]) + "." + std::to_string(b[15]));
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    a.ok = true;
    a.loopback = std::memcmp(b, one, 16) == 0;
    a.text = ::inet_ntop(AF_INET6, b, out, sizeof out);
    std::memset(b + 8, 0, 8);
    a.key = std::string(::inet_ntop(AF_INET6, b, out, sizeof out)) + "/64";
    return a;
}

// The address of "ip:port" (the remote address as the server writes it;
// IPv6 without brackets).
std::string_view hostOf(std::string_view remote) {
    const auto colon = remote.rfind(':');
    return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

}  // namespace

std::chrono::seconds waitAfter(int n) {
    auto wait = unlockWait;
    for (int i = 1; i < n && wait < longestUnlockWait; ++i) wait *= 2;
    return std::min(wait, longestUnlockWait);
}

Client clientOf(const http::Request& r) {
    const Address peer = parseAddress(hostOf(r.remoteAddr));
    if (peer.loopback) {
        if (auto visitor = r.header("Cf-Connecting-IP")) {
            const Address v = parseAddress(trimSpace(*visitor));
            if (v.ok) return {v.key, v.text};
        }
    }
    return {peer.ok ? peer.key : r.remoteAddr, r.remoteAddr};
}

std::optional<std::chrono::steady_clock::duration> Attempts::waitLeft(const std::string& client,
                                                                      MonoTime now) const {
    MonoTime until = everyoneRetry_;
    if (auto it = clients_.find(client); it != clients_.end())
        until = std::max(until, it->second.retry);
    if (now < until) return until - now;
    return std::nullopt;
}

std::optional<Attempts::Began> Attempts::failed(const std::string& client, MonoTime now) {
    auto [it, added] = clients_.try_emplace(client);
    if (added) {
        if (clients_.size() > maxClients) {
            clients_.erase(byAge_.front());
            byAge_.pop_front();
        }
        it->second.age = byAge_.insert(byAge_.end(), client);
    } else {
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
    }

    recent_.push_back(now);
    while (!recent_.empty() && now - recent_.front() >= ceilingWindow) recent_.pop_front();
    if (recent_.size() > ceilingFailures + 1) recent_.pop_front();

    Count& c = it->second;
    std::optional<Began> began;
    if (++c.failures >= maxFailures) {
        c.failures = 0;
        const auto wait = waitAfter(++c.waits);
        c.retry = now + wait;
        began = Began{wait, false};
    }
    if (recent_.size() > ceilingFailures) {
        const auto wait = waitAfter(++everyoneWaits_);
        everyoneRetry_ = now + wait;
        if (!began || wait > began->wait) began = Began{wait, true};
    } else {
        everyoneWaits_ = 0;
    }
    return began;
}

void Attempts::succeeded(const std::string& client) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    byAge_.erase(it->second.age);
    clients_.erase(it);
}

}  // namespace tui::lock

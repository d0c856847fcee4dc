/*
 * Counts wrong PINs and turns them into waits: clientOf gives the key, waitLeft is asked before a
 * try, and failed or succeeded records the outcome. Each map entry holds an iterator to its place
 * in the age list, so the two containers must change together. The ceiling for everyone rests on
 * recent failure times, which a success leaves alone.
 */
#include "lock/attempts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "http/peer_address.h"

namespace tui::lock {

std::chrono::seconds waitAfter(int n) {
    auto wait = unlockWait;
    // Doubling stops at the cap, so a large n cannot overflow: n = 6 gives 1920 s, n = 7 reaches
    // 3840 s and is cut to 3600 s.
    for (int i = 1; i < n && wait < longestUnlockWait; ++i) wait *= 2;
    return std::min(wait, longestUnlockWait);
}

Client clientOf(const http::Request& r) {
    const http::PeerAddress peer = http::parsePeerAddress(http::hostOf(r.remoteAddr));
    if (auto visitor = http::tunnelVisitor(r)) {
        const http::PeerAddress v = http::parsePeerAddress(*visitor);
        if (v.ok) return {v.key, v.text};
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
            // The new client is not in the list yet, so it cannot evict itself. The map entry goes
            // first because its key is read from the list's front.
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
        // The longer wait is reported; on a tie the client's own stays.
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

// Wrong PINs counted per client, so that one host on the LAN cannot lock the
// owner out. After five wrong PINs a client waits a minute, doubled for each
// further wait in a row, at most an hour; a right PIN from it ends its count.
// Against guessing from many addresses, one ceiling for all together: more
// than 50 wrong PINs within 10 minutes make every client wait 60 s, doubled
// while the guessing goes on (until 10 minutes pass with 50 or fewer).
//
// At most 1024 clients are kept; the one whose last wrong PIN is oldest is
// forgotten first. Not thread-safe: the lock's mutex guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/message.h"

namespace tui::lock {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds unlockWait{60};
inline constexpr std::chrono::seconds longestUnlockWait{3600};
inline constexpr int maxFailures = 5;
inline constexpr std::size_t maxClients = 1024;
inline constexpr std::size_t ceilingFailures = 50;
inline constexpr std::chrono::minutes ceilingWindow{10};

// The wait that the n-th wait in a row (from 1) begins: a minute, doubled
// each time, at most an hour.
std::chrono::seconds waitAfter(int n);

// Who a request counts for: the peer's address (IPv6 by its /64); for a
// peer on a loopback address with a Cf-Connecting-IP header (the connector,
// carrying a visitor from the tunnel) the address in that header. `shown`
// is how the log names it: the peer as today, or the visitor's address.
struct Client {
    std::string key;
    std::string shown;
};
Client clientOf(const http::Request& r);

class Attempts {
  public:
    // How long `client` must still wait before its next try; nothing when
    // it may try now.
    std::optional<std::chrono::steady_clock::duration> waitLeft(const std::string& client,
                                                                MonoTime now) const;

    // A wrong PIN from `client`. What began because of it, if anything.
    struct Began {
        std::chrono::seconds wait;
        bool everyone;  // the ceiling's wait, not the client's own
    };
    std::optional<Began> failed(const std::string& client, MonoTime now);
    // A right PIN from `client`: its count and waits start again.
    void succeeded(const std::string& client);

  private:
    struct Count {
        int failures = 0;  // since its last wait or right PIN
        int waits = 0;     // in a row
        MonoTime retry{};
        std::list<std::string>::iterator age;
    };
    std::unordered_map<std::string, Count> clients_;
    std::list<std::string> byAge_;  // least recent wrong PIN first
    // The latest wrong PINs of everyone, at most one more than the ceiling.
    std::deque<MonoTime> recent_;
    int everyoneWaits_ = 0;
    MonoTime everyoneRetry_{};
};

}  // namespace tui::lock

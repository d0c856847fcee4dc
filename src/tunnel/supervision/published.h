// What the tunnel publishes: /api/published lists the connector's ingress
// rules in order (public name, path, local service) and whether each local
// service accepts a connection.
//
// The rules come from the connector's /config (its metrics listener, 750 ms,
// at most 1 MiB; read only once the listener is the current run's own,
// Manager::listener), else from the last configuration line it logged in its
// current run (kept here from the capture, whole up to the capture's line
// limit; only that line's config="..." value and version, nothing else of
// the output), else the list is empty and the reply says why. Before
// Cloudflare has sent a configuration the connector serves its local default
// as version -1: the list is empty then too, with a reason. Each service
// with an address gets one connect (reachability.h, 1 s in all).
//
// One read and one round of connects at a time, and its reply reused for
// 5 s (shared_round.h): a flood of requests costs one round every 5 s, and
// nothing runs while no one asks. The first 256 rules are kept (the reply
// counts the others as `truncated`), and a round's reply is written once and
// its bytes shared by every request that takes it. The line is kept under a mutex of its own,
// held only to copy it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"
#include "tunnel/connector/ingress_config.h"
#include "tunnel/connector/page_names.h"
#include "tunnel/supervision/manager.h"
#include "tunnel/supervision/shared_round.h"

namespace tui::tunnel {

// The connector's /config, read and decoded. Errors read like
// "read /config: status 404".
Expected<IngressConfig> readConnectorConfig();

// Per rule: whether its service answered, or nothing for a service without
// an address (and for those past the probe limit). Each distinct address is
// tried once, all within one deadline.
std::vector<std::optional<bool>> routeReachability(const std::vector<IngressRule>& rules,
                                                   std::chrono::steady_clock::duration limit);

// One published rule and whether its service answered (none: not a local
// service, or not probed).
struct OriginState {
    std::string hostname, path, service;
    std::optional<bool> up;
};

class Published {
  public:
    // The rules of a round no older than this: the metrics' view of them.
    static constexpr auto originsFresh = std::chrono::seconds(60);
    // Registers the manager's line observer: build it before the supervisor
    // starts.
    explicit Published(Manager& manager);
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // Each rule of the last round and whether its service answered; a round
    // older than 60 s (or none yet) is made first. Blocks up to a round.
    std::vector<OriginState> origins();
    // The public names of this page, from the configurations seen here.
    const PageNames& pageNames() const { return pageNames_; }

  private:
    friend void handlePublished(Published& p, const http::Request& r, http::Response& w);

    void noteLine(std::string_view line, std::uint64_t run);
    // The configuration line of the connector's current run, if it wrote one.
    std::optional<ConfigLine> currentLine() const;
    std::string round();
    // /config, from the current run's own listener only.
    Expected<IngressConfig> fromListener();

    Manager& manager_;
    mutable std::mutex lineMu_;         // guards line_ and lineRun_
    std::optional<ConfigLine> line_;    // guarded by lineMu_
    std::uint64_t lineRun_ = 0;         // guarded by lineMu_
    SharedRound<std::string> replies_;  // the reply's bytes
    mutable PageNames pageNames_;       // thread-safe on its own
    mutable std::mutex originsMu_;      // guards origins_ and originsAt_
    mutable std::vector<OriginState> origins_;
    mutable std::optional<std::chrono::steady_clock::time_point> originsAt_;
};

// /api/published, for GET only (the route refuses other methods).
void handlePublished(Published& p, const http::Request& r, http::Response& w);

}  // namespace tui::tunnel

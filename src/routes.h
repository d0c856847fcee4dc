// The service's whole HTTP interface in one table: every route with the lane
// its handler runs on, the methods it serves, how much body it reads and
// whether the administration guard stands in front of it. Adding a route is
// one row in routes.cpp.
#pragma once

#include <cstddef>

#include "http/router.h"

namespace tui {

namespace alerts {
class Alerts;
}
namespace lock {
class PinLock;
}
namespace tunnel {
class Manager;
class ConnectorSettings;
class Published;
class TunnelHealth;
struct MonitorSources;
}  // namespace tunnel
namespace update {
class AutoUpdater;
class Updater;
}  // namespace update

// Each class of blocking work has a lane of threads of its own, so none
// queues behind another: its threads, and how many requests may wait for one
// (past that, the server refuses cleanly).
struct LaneSize {
    std::size_t threads;
    std::size_t queued;
};
// The PIN endpoint and the guarded routes: an unlock or a token save never
// waits behind status work. Two threads: an unlock holds one for a key
// derivation, and the lock refuses PIN requests beyond one waiting.
inline constexpr LaneSize ownerLane{2, 32};
// Reads anyone may send, as often as they like; each holds a thread for a
// version run (up to 2 s) and a metrics read (750 ms), an update status up to
// 14 s for a release check (forced ones share one check, and one at most
// waits for it, which leaves a thread for the rest). Three, so a flood costs
// only its own wait.
inline constexpr LaneSize statusLane{3, 64};
// The manual update holds its thread for minutes (a download). The update
// lock lets one run at a time; the second thread keeps the others' answers
// (409, the guard's refusals) prompt, and the owner's lane stays free.
inline constexpr LaneSize updateLane{2, 8};

// The worker lanes, started with the service.
struct Lanes {
    http::WorkerPool& owner;
    http::WorkerPool& status;
    http::WorkerPool& update;
};

// The single instances the handlers work on.
struct Services {
    tunnel::Manager& manager;
    lock::PinLock& pinLock;
    update::AutoUpdater& autoUpdater;
    tunnel::ConnectorSettings& connectorSettings;
    update::Updater& updater;
    tunnel::Published& published;
    tunnel::TunnelHealth& health;
    const tunnel::MonitorSources& monitors;
    alerts::Alerts& alerts;
};

// Registers every route, in the table's order.
void registerRoutes(http::Router& router, const Services& s, const Lanes& lanes);

}  // namespace tui

// The service's whole HTTP interface in one table: every route with the lane
// its handler runs on, the methods it serves, how much body it reads and
// whether the administration guard stands in front of it. Adding a route is
// one row in routes.cpp.
#pragma once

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
}  // namespace tunnel
namespace update {
class AutoUpdater;
class Probation;
}  // namespace update

// The worker lanes, started with the service (main.cpp says why three).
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
    update::Probation& probation;
    tunnel::Published& published;
    alerts::Alerts& alerts;
};

// Registers every route, in the table's order.
void registerRoutes(http::Router& router, const Services& s, const Lanes& lanes);

}  // namespace tui

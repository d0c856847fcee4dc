// What is read from the connector's listener on 127.0.0.1:38084, only
// while it is the current run's own (Manager::listener).
#pragma once

#include <cstdint>
#include <string>

namespace tui::tunnel {

class Manager;

// The connector's metrics page as read (at most 2 MiB), or empty without a
// reply, or while the listener is not the current run's own: its own
// counters, passed on to our scrapers.
std::string connectorMetrics(Manager& m);

// The connector's own listener and deadline: the one count of live
// connections that the status, the health, the update probation and the
// watchdog use. 0 without a reply, and without a read while the listener is
// not the current run's own.
std::int64_t metricConnections(Manager& m);

}  // namespace tui::tunnel

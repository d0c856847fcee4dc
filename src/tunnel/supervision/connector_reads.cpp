#include "tunnel/supervision/connector_reads.h"

#include "tunnel/connector/metrics.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

std::string connectorMetrics(Manager& m) {
    if (m.listener() != Manager::Listener::ours) return {};
    return connectorMetricsAt(metricsHost, metricsPort, metricsLimit);
}

std::int64_t metricConnections(Manager& m) {
    if (m.listener() != Manager::Listener::ours) return 0;
    return metricConnectionsAt(metricsHost, metricsPort, metricsLimit);
}

}  // namespace tui::tunnel

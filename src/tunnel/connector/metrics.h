// The connector's count of live edge connections, from its listener on
// 127.0.0.1:38084 (plain HTTP).
//
// The count is the connector's readiness (`GET /ready`): the connections the
// edge has registered, `readyConnections` in its JSON body, whatever the
// status (200 with more than 0, 503 with 0) and content type. Its metrics
// gauge `cloudflared_tunnel_ha_connections` is raised when a connection
// attempt starts, so a connector that cannot reach the edge shows 1 there
// for as long as it retries: the gauge is read only from a listener that
// answers /ready without that member (one that is not a current connector).
//
// One 750 ms deadline covers connecting, sending and reading, both requests
// together. /ready's body is read up to 64 KiB. Of the metrics page, at most
// 2 MiB is read, as lines of at most 64 KiB with their line end; a longer line, the deadline or the
// end of the body ends the reading and the sum so far counts. Lines beginning with
// "cloudflared_tunnel_ha_connections" with at least two words add their last word, read as a number
// and truncated toward zero. A value that is not a finite number, or whose truncation (or the sum
// with it) leaves the signed 64-bit range, adds nothing. No reply gives 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/process/line_splitter.h"

namespace tui::tunnel {

// Where the connector is told to serve its metrics.
inline constexpr const char* metricsHost = "127.0.0.1";
inline constexpr std::uint16_t metricsPort = 38084;
// One exchange with the listener, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds metricsLimit{750};

// 127.0.0.1:38084
std::string metricsAddress();
// http://127.0.0.1:38084 followed by `path`.
std::string metricsUrl(std::string_view path);

constexpr std::size_t maxMetricsBody = 2 * 1024 * 1024;
constexpr std::size_t maxMetricsLine = 64 * 1024;

// Sums a metrics body given in pieces.
class MetricsSum {
  public:
    // False once reading should end (a line too long, or the body limit).
    bool feed(std::string_view body);
    // The body has ended (or the deadline passed): counts a last line.
    void finish();
    std::int64_t sum() const { return sum_; }

  private:
    void addLine(std::string_view line);

    LineSplitter lines_{maxMetricsLine, LineSplitter::Overflow::stop};
    std::size_t read_ = 0;
    bool ended_ = false;
    std::int64_t sum_ = 0;
};

// The sum for a whole body at once.
std::int64_t sumMetrics(std::string_view body);

constexpr std::size_t maxReadyBody = 64 * 1024;

// `readyConnections` of a /ready body: a JSON object whose member of that
// name is a whole number from 0 up. Nothing for anything else.
std::optional<std::int64_t> readyConnections(std::string_view body);

// GET http://<ipv4>:<port>/metrics under one deadline; 0 without a reply.
std::int64_t metricsSumAt(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit);
// Live connections: /ready, else the metrics sum, within one deadline; 0
// without a reply.
std::int64_t metricConnectionsAt(const char* ipv4, std::uint16_t port,
                                 std::chrono::milliseconds limit);
// The connector's metrics page at <ipv4>:<port> as read (at most 2 MiB, whole
// lines), or empty without a reply.
std::string connectorMetricsAt(const char* ipv4, std::uint16_t port,
                               std::chrono::milliseconds limit);

}  // namespace tui::tunnel

// The connector's count of live edge connections, from its metrics page
// (plain HTTP GET of 127.0.0.1:38084/metrics).
//
// One 750 ms deadline covers connecting, sending and reading. At most 2 MiB of
// the body is read, as lines of at most 64 KiB with their line end; a longer
// line, the deadline or the end of the body ends the reading and the sum so
// far counts. Lines beginning with "cloudflared_tunnel_ha_connections" with at
// least two words add their last word, read as a number and truncated toward
// zero. A value that is not a finite number, or whose truncation (or the sum
// with it) leaves the signed 64-bit range, adds nothing. No reply gives 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/line_splitter.h"

namespace tui::tunnel {

// Where the connector is told to serve its metrics.
inline constexpr const char* metricsHost = "127.0.0.1";
inline constexpr std::uint16_t metricsPort = 38084;
// One exchange with the listener, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds metricsLimit{750};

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

// GET http://<ipv4>:<port>/metrics under one deadline; 0 without a reply.
std::int64_t metricConnectionsAt(const char* ipv4, std::uint16_t port,
                                 std::chrono::milliseconds limit);
// The connector's own metrics address and deadline.
std::int64_t metricConnections();

}  // namespace tui::tunnel

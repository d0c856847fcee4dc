/*
 * Checks the Prometheus text format from both sides: PrometheusText builds a page from family and
 * sample calls and returns it through text(), and familiesOf cuts a finished page down to the
 * named families. Both tests compare whole strings, so order, escapes and line ends all count.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/endpoints/prometheus.h"

namespace tui::tunnel {
namespace {

TEST(Prometheus, FamiliesAndEscapes) {
    PrometheusText p;
    // The line feed in the help text must come out as a backslash and an n, since a raw one would
    // end the HELP line early.
    p.family("tunnelui_origin_up", "Whether a published local service answers.\nBack\\slash",
             "gauge");
    p.sample("tunnelui_origin_up",
             {{"hostname", "a\"b.example.com"}, {"path", "^/x\\y\n"}, {"service", "http://h:1"}},
             1);
    // Without labels the braces are left out too.
    p.sample("tunnelui_tunnel_connections", 4);
    p.sample("ratio", 0.25);
    EXPECT_EQ(
        p.text(),
        "# HELP tunnelui_origin_up Whether a published local service answers.\\nBack\\\\slash\n"
        "# TYPE tunnelui_origin_up gauge\n"
        "tunnelui_origin_up{hostname=\"a\\\"b.example.com\",path=\"^/x\\\\y\\n\","
        "service=\"http://h:1\"} 1\n"
        "tunnelui_tunnel_connections 4\n"
        "ratio 0.25\n");
}

TEST(Prometheus, FamiliesOfAPage) {
    // The page holds a CRLF ending, a name that merely begins with a wanted one, a sample with no
    // HELP or TYPE, and a last line without a line feed.
    const std::string page =
        "# HELP cloudflared_tunnel_ha_connections Number of active ha connections\n"
        "# TYPE cloudflared_tunnel_ha_connections gauge\n"
        "cloudflared_tunnel_ha_connections 1\n"
        "# HELP cloudflared_tunnel_total_requests Amount of requests proxied through all the "
        "tunnels\n"
        "# TYPE cloudflared_tunnel_total_requests counter\n"
        "cloudflared_tunnel_total_requests 7\r\n"
        "cloudflared_tunnel_total_requests_more 1\n"
        "cloudflared_tunnel_request_errors{x=\"1\"} 2";
    EXPECT_EQ(familiesOf(
                  page, {"cloudflared_tunnel_total_requests", "cloudflared_tunnel_request_errors"}),
              "# HELP cloudflared_tunnel_total_requests Amount of requests proxied through all the "
              "tunnels\n"
              "# TYPE cloudflared_tunnel_total_requests counter\n"
              "cloudflared_tunnel_total_requests 7\n"
              "cloudflared_tunnel_request_errors{x=\"1\"} 2\n");
}

}  // namespace
}  // namespace tui::tunnel

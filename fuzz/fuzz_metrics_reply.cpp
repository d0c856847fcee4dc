// The connector's listener replies: its metrics page, summed for the attempt
// gauge, and its readiness body. The metrics body arrives in pieces of
// whatever size the network gives; the sum must not depend on where they
// break, and a body that never names the metric counts nothing. A readiness
// count is never negative, and needs the member's name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "tunnel/connector/metrics.h"

using namespace tui::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::int64_t whole = sumMetrics(body);

    // Piece sizes from 1 to 61 bytes, chosen by the length, so seeds stay real replies.
    const std::size_t piece = 1 + size % 61;
    MetricsSum sum;
    bool more = true;
    for (std::size_t at = 0; more && at < size; at += piece)
        more = sum.feed(body.substr(at, std::min(piece, size - at)));
    if (more) sum.finish();
    FUZZ_CHECK(sum.sum() == whole);

    if (body.find("cloudflared_tunnel_ha_connections") == std::string_view::npos)
        FUZZ_CHECK(whole == 0);

    if (const auto ready = readyConnections(body)) {
        FUZZ_CHECK(*ready >= 0);
        FUZZ_CHECK(body.find("readyConnections") != std::string_view::npos);
    }
    return 0;
}

// Addresses the outbound client is given or redirected to: the release
// feed's download addresses and every Location header on the way. An
// address that parses (or a Location that resolves) reads back the same from
// its own text, so the request sent is the address that was checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "net/outbound_url.h"

using namespace tui::net;

namespace {

bool same(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
           a.explicitPort == b.explicitPort && a.target == b.target;
}

void checkReadsBack(const Url& u) {
    FUZZ_CHECK(!u.target.empty() && u.target.front() == '/');
    auto again = parseUrl(u.text());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto u = parseUrl(text)) checkReadsBack(*u);

    static const Url bases[] = {
        *parseUrl("https://api.github.com/repos/cloudflare/cloudflared/releases/latest"),
        *parseUrl("https://github.com/cloudflare/cloudflared/releases/download/2026.9.0/"
                  "cloudflared-linux-amd64?x=1"),
        *parseUrl("http://[::1]:38084/"),
    };
    for (const Url& base : bases)
        if (auto u = resolveReference(base, text)) checkReadsBack(*u);
    return 0;
}

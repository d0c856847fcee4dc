#include "update/github.h"

#include <string>

namespace tui::update {

static_assert(trustedDownloadPrefix.substr(8, webHost.size()) == webHost);
static_assert(latestReleaseURL.substr(8, apiHost.size()) == apiHost);

Expected<void> redirectPolicy(const net::Url& next, std::size_t sent) {
    if (sent > maxRedirects) return fail("too many redirects");
    std::string host = next.host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host != webHost && host != assetHostOld && host != assetHostNew)
        return fail("untrusted download redirect");
    return {};
}

net::ClientOptions updateHTTPClient(std::chrono::milliseconds timeout) {
    net::ClientOptions o;
    o.timeout = timeout;
    o.checkRedirect = redirectPolicy;
    return o;
}

}  // namespace tui::update

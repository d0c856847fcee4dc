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
    if (next.scheme != "https" || (host != webHost && host != assetHostOld && host != assetHostNew))
        return fail("untrusted download redirect");
    return {};
}

bool releaseAssetAddress(std::string_view url, std::string_view tag, std::string_view assetName) {
    if (tag.empty() || tag == "." || tag == "..") return false;
    for (char c : tag) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                        (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    if (!url.starts_with(trustedDownloadPrefix)) return false;
    url.remove_prefix(trustedDownloadPrefix.size());
    return url.size() == tag.size() + 1 + assetName.size() && url.starts_with(tag) &&
           url[tag.size()] == '/' && url.ends_with(assetName);
}

net::ClientOptions updateHTTPClient(std::chrono::milliseconds timeout) {
    net::ClientOptions o;
    o.timeout = timeout;
    o.checkRedirect = redirectPolicy;
    return o;
}

}  // namespace tui::update

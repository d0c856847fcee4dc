// Where connector releases come from: GitHub's host names (the one place
// they are written), the feed's address, the trusted start of a download
// address, and the client every update request uses, with its redirect
// policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "net/client.h"

namespace tui::update {

inline constexpr std::string_view apiHost = "api.github.com";
inline constexpr std::string_view webHost = "github.com";
inline constexpr std::string_view assetHostOld = "objects.githubusercontent.com";
inline constexpr std::string_view assetHostNew = "release-assets.githubusercontent.com";

inline constexpr std::string_view latestReleaseURL =
    "https://api.github.com/repos/cloudflare/cloudflared/releases/latest";
inline constexpr std::string_view trustedDownloadPrefix =
    "https://github.com/cloudflare/cloudflared/releases/download/";
inline constexpr std::string_view userAgent = "brimvale-cloudflare-tunnel/1.3.0";

inline constexpr std::size_t maxRedirects = 10;

// Allows a redirect only over https to GitHub's web host or its two
// release-asset hosts, and at most 10 in a chain.
Expected<void> redirectPolicy(const net::Url& next, std::size_t sent);
// Whether `url` is exactly the trusted prefix, the release's `tag`, "/" and
// `assetName`: a tag of [0-9A-Za-z._-] only and not a dot segment, so the
// address names this release's asset and nothing a server may read
// otherwise (no escapes, no "..", no query).
bool releaseAssetAddress(std::string_view url, std::string_view tag, std::string_view assetName);
// Client options with the whole-request `timeout` and the redirect policy.
net::ClientOptions updateHTTPClient(std::chrono::milliseconds timeout);

}  // namespace tui::update

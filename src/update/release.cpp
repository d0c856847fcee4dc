#include "update/release.h"

#include <chrono>
#include <ctime>
#include <optional>

#include "base/arch.h"
#include "net/client.h"
#include "tunnel/connector/version.h"
#include "tunnel/supervision/manager.h"
#include "update/github.h"
#include "update/release_cache.h"
#include "update/release_json.h"
#include "update/release_notes.h"

namespace tui::update {

namespace {

constexpr auto checkDeadline = std::chrono::seconds(12);

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the run of digits at `i`, at most `most`.
std::size_t digitsAt(std::string_view s, std::size_t i, std::size_t most) {
    std::size_t n = 0;
    while (i + n < s.size() && n < most && isDigit(s[i + n])) ++n;
    return n;
}

}  // namespace

std::string versionIn(std::string_view text) {
    // \d{4}\.\d{1,2}\.\d{1,3}, leftmost match, each repetition as long as
    // it may be. The first part is exactly four digits, so a start inside a
    // longer run of digits is tried too.
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        if (digitsAt(text, i, 4) != 4) continue;
        std::size_t p = i + 4;
        if (p >= text.size() || text[p] != '.') continue;
        std::size_t b = digitsAt(text, p + 1, 2);
        if (b == 0) continue;
        std::size_t q = p + 1 + b;
        if (q >= text.size() || text[q] != '.') continue;
        std::size_t c = digitsAt(text, q + 1, 3);
        if (c == 0) continue;
        return std::string(text.substr(i, q + 1 + c - i));
    }
    return "0.0.0";
}

int compareVersions(std::string_view a, std::string_view b) {
    auto component = [](std::string_view& s) -> std::uint64_t {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        std::uint64_t n = 0;
        if (part.empty()) return 0;
        for (char ch : part) {
            if (!isDigit(ch) || n > (UINT64_MAX - 9) / 10) return 0;
            n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        auto x = component(a);
        auto y = component(b);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace {

// Asks the feed and fills `info`; every failure sets info.Error.
void askFeed(UpdateInfo& info) {
    auto cancel = Cancel::background();
    auto options = updateHTTPClient(checkDeadline);
    options.headers = {{"Accept", "application/vnd.github+json"},
                       {"X-GitHub-Api-Version", "2022-11-28"},
                       {"User-Agent", std::string(userAgent)}};
    net::HttpGet get(std::move(options), *cancel);
    auto status = get.open(latestReleaseURL);
    if (!status) {
        info.Error = Error::wrap("Could not contact the official Cloudflare release service",
                                 status.error());
        return;
    }
    if (*status != 200) {
        info.Error = Error("Cloudflare release service returned HTTP " + std::to_string(*status));
        return;
    }
    ReleaseDecoder decoder;
    char buf[16384];
    for (;;) {
        auto n = get.read(buf, sizeof buf);
        if (!n || *n == 0) break;  // a broken body leaves the value unfinished
        if (!decoder.feed(std::string_view(buf, *n))) break;
    }
    auto release = decoder.finish();
    if (!release) {
        info.Error = Error("Invalid release response");
        return;
    }
    const std::string latest = versionIn(release->TagName);
    if (latest == "0.0.0") {
        info.Error = Error("The release service returned an invalid version");
        return;
    }
    const ReleaseAsset* chosen = nullptr;
    for (const auto& a : release->Assets) {
        if (a.Name == thisArch.asset) {
            chosen = &a;
            break;
        }
    }
    if (!chosen) {
        info.Error = Error("No official binary was found for " + std::string(thisArch.name));
        return;
    }
    info.asset = *chosen;
    info.asset.notesDigest = notesDigest(release->Body, thisArch.asset);
    if (!releaseAssetAddress(info.asset.BrowserDownloadURL, release->TagName, thisArch.asset)) {
        info.Error = Error("The release download address is not trusted");
        return;
    }
    info.LatestVersion = latest;
    info.UpdateAvailable = compareVersions(latest, info.CurrentVersion) > 0;
}

}  // namespace

namespace {

// A check that asks the feed: the installed version, then the feed's latest.
UpdateInfo askedNow(const tunnel::Manager& m) {
    UpdateInfo info;
    info.CurrentVersion = versionIn(m.version());
    info.CheckedAt = utcNow();
    askFeed(info);
    return info;
}

}  // namespace

UpdateInfo checkLatest(ReleaseCache& cache, const tunnel::Manager& m, bool force) {
    if (!force)
        if (auto hit = cache.fresh()) return *hit;
    return cache.ask([&m] { return askedNow(m); }, force);
}

std::optional<UpdateInfo> checkLatestShared(ReleaseCache& cache, const tunnel::Manager& m) {
    return cache.askShared([&m] { return askedNow(m); });
}

}  // namespace tui::update

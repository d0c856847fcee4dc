#include "lock/pin_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "http/replies.h"

namespace tui::lock {

namespace {

constexpr std::size_t recordSize = 48;

// Reads at most one byte more than a record holds: enough to tell a good
// file from a wrong one without reading a large file whole.
Expected<std::optional<std::string>> readPINFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(Error::fromErrno("open " + path, errno));
    }
    std::string data;
    char buf[recordSize + 1];
    while (data.size() <= recordSize) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf - data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::fromErrno("read " + path, errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

PinLock::PinLock(std::string path, std::string record, LockOptions options)
    : path_(std::move(path)), options_(std::move(options)), record_(std::move(record)) {}

Expected<std::unique_ptr<PinLock>> loadPIN(const std::string& dataDir, LockOptions options) {
    std::string path = joinPath(dataDir, pinFileName);
    auto data = readPINFile(path);
    if (!data) return std::unexpected(data.error());
    std::string record;
    if (*data) {
        if ((*data)->size() != recordSize)
            return fail("invalid PIN file; reinstall the app to reset");
        record = std::move(**data);
    }
    return std::unique_ptr<PinLock>(
        new PinLock(std::move(path), std::move(record), std::move(options)));
}

bool crossOrigin(const http::Request& r) {
    if (auto site = r.header("Sec-Fetch-Site")) return !site->empty() && *site != "same-origin";
    // Browsers that send no Sec-Fetch-Site (Safari before 16.4, Firefox
    // before 90) still name the page's origin on a POST; the page itself is
    // served only over https from the address in Host.
    auto origin = r.header("Origin");
    if (!origin) return false;
    constexpr std::string_view scheme = "https://";
    auto host = r.header("Host");
    return !host || !origin->starts_with(scheme) ||
           !equalsIgnoreCase(origin->substr(scheme.size()), *host);
}

std::optional<std::unique_lock<std::mutex>> PinLock::enter() {
    std::unique_lock held(mu_, std::try_to_lock);
    if (held) return held;
    // A PIN request may hold `mu_` across a key derivation; a queue of waiters
    // would tie up every worker and stall unrelated pages.
    if (waiting_.exchange(true)) return std::nullopt;
    held.lock();
    waiting_.store(false);
    return held;
}

bool PinLock::unlocked(const http::Request& r, MonoTime now) const {
    auto cookie = r.cookie(sessionCookie);
    if (!cookie) return false;
    if (expires_ == MonoTime{} || now > expires_) return false;
    auto digest = sha256(*cookie);
    return digest && constantTimeEqual(*digest, session_);
}

http::Handler PinLock::guard(http::Handler next) {
    return [this, next = std::move(next)](const http::Request& r, http::Response& w) {
        if (r.method == "GET" || r.method == "HEAD") return next(r, w);
        if (crossOrigin(r)) return http::writeError(w, "Same-origin request required", 403);
        bool pass = false;
        {
            auto held = enter();
            if (!held) return http::plainError(w, "Service Unavailable", 503);
            const MonoTime now = options_.now();
            if (record_.empty()) {
                pass = true;
            } else if (unlocked(r, now)) {
                expires_ = now + sessionLength;
                pass = true;
            }
        }
        if (!pass) return http::writeError(w, "Unlock administration first", 401);
        next(r, w);
    };
}

http::Handler PinLock::guardReads(http::Handler next) {
    return [this, guarded = guard(next), next](const http::Request& r, http::Response& w) {
        if (r.method != "GET" && r.method != "HEAD") return guarded(r, w);
        {
            auto held = enter();
            if (!held) return http::plainError(w, "Service Unavailable", 503);
            if (!record_.empty() && !unlocked(r, options_.now()))
                return http::writeError(w, "Unlock administration first", 401);
        }
        next(r, w);
    };
}

}  // namespace tui::lock

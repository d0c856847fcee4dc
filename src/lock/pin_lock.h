// The administration lock: the optional PIN (file `admin-pin` in the data
// directory: a 16-byte salt, then the 32-byte PBKDF2-HMAC-SHA-256 key), the
// one browser session an unlock opens, the unlock attempt limit, the `guard`
// in front of the state-changing routes and the PIN endpoint `/api/pin`.
//
// Promises: the PIN and the session token are never stored or logged (only the
// salted key and the token's SHA-256); a key is derived only by the PIN
// endpoint, never by the guard; the session and the wait live in memory, on a
// monotonic clock. Wrong PINs count per client (attempts.h). Each wait that
// begins is logged once, with the address of the client that sent the wrong
// PIN that began it. The endpoint holds `mu` for its whole request, the
// key derivation included; the guard holds it only for its check. At most one request waits for
// `mu` while another holds it; further ones are refused at once with 503, so requests waiting for
// the lock never take every worker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "lock/attempts.h"
#include "lock/pin_crypto.h"

namespace tui::lock {

// The monotonic clock the session and the wait are measured on.
using MonoClock = std::function<MonoTime()>;

inline constexpr const char* pinFileName = "admin-pin";
inline constexpr const char* sessionCookie = "__Host-tunnel-admin";
inline constexpr int pinIterations = 600000;
inline constexpr std::chrono::minutes sessionLength{15};
inline constexpr std::size_t pinBodyLimit = 1024;

struct LockOptions {
    MonoClock now = [] { return std::chrono::steady_clock::now(); };
    int iterations = pinIterations;
};

class PinLock {
  public:
    PinLock(const PinLock&) = delete;
    PinLock& operator=(const PinLock&) = delete;

    // Wraps a state-changing route: GET and HEAD pass untouched; other methods
    // must be same-origin and, with a PIN set, carry the cookie of a live
    // session, which then lasts 15 minutes from now. The lock must outlive the
    // returned handler.
    http::Handler guard(http::Handler next);
    // The guard for a route whose reads name the owner's accounts: GET and
    // HEAD too need a live session while a PIN is set (without extending
    // it); other methods as `guard`.
    http::Handler guardReads(http::Handler next);

  private:
    friend void handlePin(PinLock& l, const http::Request& r, http::Response& w);
    friend Expected<std::unique_ptr<PinLock>> loadPIN(const std::string& dataDir,
                                                      LockOptions options);
    PinLock(std::string path, std::string record, LockOptions options);

    // Takes `mu_`, unless another request already waits for it (nullopt).
    std::optional<std::unique_lock<std::mutex>> enter();
    // Whether the request carries the cookie of a live session at `now`.
    // The caller holds `mu_`.
    bool unlocked(const http::Request& r, MonoTime now) const;
    void setPIN(const std::string& pin, http::Response& w);
    void unlockWith(const std::string& pin, const http::Request& r, http::Response& w);

    const std::string path_;  // of the PIN file; set once, read without `mu_`
    const LockOptions options_;
    std::atomic<bool> waiting_{false};  // a request waits in enter()

    std::mutex mu_;       // guards the fields below
    std::string record_;  // empty, or the 48 bytes of the PIN file
    Digest session_{};    // SHA-256 of the session token's text
    MonoTime expires_{};  // end of the session; zero: none
    Attempts attempts_;   // wrong PINs, per client and in all
};

// The PIN endpoint: state (GET), "set", "unlock" and "lock" (JSON POST).
void handlePin(PinLock& l, const http::Request& r, http::Response& w);

// Reads <dataDir>/admin-pin. No file: no PIN. Any other read failure is the
// error; a file of any length but 48 bytes gives "invalid PIN file; reinstall
// the app to reset".
Expected<std::unique_ptr<PinLock>> loadPIN(const std::string& dataDir, LockOptions options = {});

// True when Sec-Fetch-Site is present, not empty and not "same-origin"; or,
// without Sec-Fetch-Site, when Origin is present and is not "https://" and the
// request's Host (letter case aside).
bool crossOrigin(const http::Request& r);

}  // namespace tui::lock

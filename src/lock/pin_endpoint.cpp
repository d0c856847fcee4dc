// The PIN endpoint. Its rules are tried in a fixed order and the first that
// applies gives the reply; the order is part of the contract (a malformed PIN
// is refused before the action is looked at, the wait before any derivation).

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <string>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/json_in.h"
#include "http/replies.h"
#include "lock/pin_lock.h"

namespace tui::lock {

namespace {

constexpr std::size_t saltSize = 16;

// "^[0-9]{6,12}$": nothing before or after the digits, not even a newline.
bool wellFormedPIN(std::string_view pin) {
    if (pin.size() < 6 || pin.size() > 12) return false;
    for (char c : pin)
        if (c < '0' || c > '9') return false;
    return true;
}

void writeOK(http::Response& w) {
    boost::json::object o;
    o["ok"] = true;
    http::writeJSON(w, 200, o);
}

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The refusal while a wait lasts. A first wait is the minute the reply has
// always named; a longer one names the whole minutes left, rounded up, so the
// owner is not told to come back before the wait is over.
std::string tooManyAttempts(std::chrono::steady_clock::duration left) {
    if (left <= unlockWait) return "Too many attempts. Try again in one minute.";
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(left).count();
    return "Too many attempts. Try again in " + std::to_string(minutes) + " minutes.";
}

}  // namespace

void handlePin(PinLock& l, const http::Request& r, http::Response& w) {
    auto held = l.enter();
    if (!held) return http::plainError(w, "Service Unavailable", 503);

    if (r.method == "GET") {
        boost::json::object o;
        o["configured"] = !l.record_.empty();
        o["unlocked"] = l.unlocked(r, l.options_.now());
        return http::writeJSON(w, 200, o);
    }
    if (r.method != "POST" || r.header("Content-Type") != "application/json")
        return http::writeError(w, "JSON POST required", 400);
    if (crossOrigin(r)) return http::writeError(w, "Same-origin request required", 403);

    std::string action, pin;
    const http::JsonField fields[] = {{"Action", &action}, {"PIN", &pin}};
    if (!http::readJsonBody(r.body, fields)) return http::writeError(w, "Invalid request", 400);

    if (action == "lock" && l.unlocked(r, l.options_.now())) {
        l.expires_ = MonoTime{};
        return writeOK(w);
    }
    if (!wellFormedPIN(pin)) return http::writeError(w, "Use 6 to 12 digits", 400);
    if (action == "set") {
        if (!l.record_.empty() && !l.unlocked(r, l.options_.now()))
            return http::writeError(w, "Unlock administration first", 401);
        return l.setPIN(pin, w);
    }
    if (action == "unlock") return l.unlockWith(pin, r, w);
    http::writeError(w, "Invalid action", 400);
}

void PinLock::setPIN(const std::string& pin, http::Response& w) {
    unsigned char salt[saltSize];
    if (!randomBytes(salt)) return http::writeError(w, "Could not save PIN", 500);
    auto key = deriveKey(pin, salt, options_.iterations);
    if (!key) return http::writeError(w, "Could not save PIN", 500);
    std::string next(reinterpret_cast<const char*>(salt), saltSize);
    next.append(reinterpret_cast<const char*>(key->data()), key->size());
    // Synced before the rename: a torn PIN file would keep the service from
    // starting at all.
    if (!replaceFile(path_, next)) return http::writeError(w, "Could not save PIN", 500);
    record_ = std::move(next);
    expires_ = MonoTime{};
    writeOK(w);
}

void PinLock::unlockWith(const std::string& pin, const http::Request& r, http::Response& w) {
    if (record_.empty()) return http::writeError(w, "Set a PIN first", 400);
    const Client client = clientOf(r);
    if (auto left = attempts_.waitLeft(client.key, options_.now()))
        return http::writeError(w, tooManyAttempts(*left), 429);

    const auto stored = bytes(record_);
    auto key = deriveKey(pin, stored.first(saltSize), options_.iterations);
    if (!key) return http::writeError(w, "Could not unlock", 500);
    if (!constantTimeEqual(*key, stored.subspan(saltSize))) {
        // Guessing goes on for ever otherwise at five a minute; the owner
        // learns of it from the log.
        if (auto began = attempts_.failed(client.key, options_.now())) {
            const std::string wait = std::to_string(began->wait.count());
            if (began->everyone)
                logLine("PIN locked for " + wait + " s for every client after more than " +
                        std::to_string(ceilingFailures) +
                        " failed attempts within 10 minutes, the last from " + client.shown);
            else
                logLine("PIN locked for " + wait + " s after " + std::to_string(maxFailures) +
                        " failed attempts from " + client.shown);
        }
        return http::writeError(w, "Incorrect PIN", 401);
    }

    attempts_.succeeded(client.key);
    unsigned char raw[32];
    if (!randomBytes(raw)) return http::writeError(w, "Could not unlock", 500);
    const std::string token = toHex(raw, sizeof raw);
    auto digest = sha256(token);
    if (!digest) return http::writeError(w, "Could not unlock", 500);
    session_ = *digest;
    expires_ = options_.now() + sessionLength;
    w.add("Set-Cookie",
          std::string(sessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    writeOK(w);
}

}  // namespace tui::lock

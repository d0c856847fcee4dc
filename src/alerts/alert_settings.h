// The owner's alert choices (etc/alerts.json): on or off, how long the
// tunnel may be without a connection before it is told, the language, which
// events to tell and up to five targets to tell them to.
//
// Pure: parsing, validation, the file's bytes and the reply's form. Secrets
// (tokens and the path and query of every address) go into the file and
// never into a reply: `publicJson` answers `tokenSet`, `botTokenSet`,
// `passwordSet` and the address's origin with `urlSet`. A request that leaves a secret out
// keeps the stored one (`keepSecrets`).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tui::alerts {

inline constexpr const char* alertSettingsFile = "alerts.json";
inline constexpr std::size_t alertSettingsBodyLimit = 16 * 1024;
inline constexpr std::size_t maxTargets = 5;

enum class TargetKind { ntfy, telegram, webhook, heartbeat, email };
std::string_view targetKindName(TargetKind k);

// What can be told; the first two by default.
enum class EventKind { down, recovered, degraded, update, rollback, restore, test };
std::string_view eventName(EventKind e);

struct Target {
    TargetKind kind = TargetKind::ntfy;
    std::string url;         // ntfy, webhook, heartbeat
    std::string token;       // ntfy's access token (optional)
    std::string botToken;    // telegram
    std::string chatId;      // telegram
    std::string format;      // webhook: json, discord or slack
    std::int64_t every = 0;  // heartbeat: minutes
    // email: the mail server, how TLS is had (tls or starttls), the login
    // (a password only with a user name), the sender and the recipients.
    std::string host;
    std::int64_t port = 0;
    std::string security;
    std::string username;
    std::string password;
    std::string from;
    std::vector<std::string> to;

    bool operator==(const Target&) const = default;
    // Names the receiver (kind, address, chat) so that queued messages find
    // their target again after a change of settings; not secret-free, kept
    // only in our own 0600 files.
    std::uint64_t key() const;
    // Whether it is told events (a heartbeat is not).
    bool tells() const { return kind != TargetKind::heartbeat; }
};

struct AlertSettings {
    bool enabled = false;
    std::int64_t after = 3;  // minutes
    std::string language = "en";
    std::vector<EventKind> events{EventKind::down, EventKind::recovered};
    std::vector<Target> targets;

    bool operator==(const AlertSettings&) const = default;
    // Whether `e` is chosen (a restore counts as a rollback; a test always).
    bool tellsEvent(EventKind e) const;
};

// The settings in a file's text (one JSON value, white space around it).
Expected<AlertSettings> alertSettingsFromFile(std::string_view text);

// A request body, read by the rules for request bodies, with what it leaves
// out of each target taken from `stored`'s target at the same place when it
// is of the same kind. Errors are the owner's words, without any value.
Expected<AlertSettings> alertSettingsFromBody(std::string_view body, const AlertSettings& stored);

// The file: every field, secrets included, compact, one line.
std::string encodeAlertSettings(const AlertSettings& s);

// The reply's form, without any secret.
boost::json::object publicJson(const AlertSettings& s);

// The address without its path and query ("https://ntfy.sh").
std::string originOf(std::string_view url);

// Whether plain http may be used to `host`: loopback and private-range
// address literals, and localhost.
bool privateHost(std::string_view host);

}  // namespace tui::alerts

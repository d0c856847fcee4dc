#include "alerts/alert_settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <optional>

#include "base/strings.h"
#include "http/json_in.h"
#include "http/json_out.h"
#include "net/outbound_url.h"

namespace tui::alerts {

namespace json = boost::json;

namespace {

constexpr std::size_t maxUrl = 2048;
constexpr std::size_t maxSecret = 512;
constexpr std::size_t maxChatId = 64;

constexpr EventKind choosable[] = {EventKind::down, EventKind::recovered, EventKind::degraded,
                                   EventKind::update, EventKind::rollback};
constexpr TargetKind allKinds[] = {TargetKind::ntfy, TargetKind::telegram, TargetKind::webhook,
                                   TargetKind::heartbeat, TargetKind::email};
constexpr std::size_t maxRecipients = 10;
constexpr std::size_t maxAddress = 254;
constexpr std::size_t maxHost = 253;

// The last member named `name` (letter case aside), or null.
const json::value* member(const json::object& o, std::string_view name) {
    const json::value* found = nullptr;
    for (const auto& m : o)
        if (equalsIgnoreCase(m.key(), name)) found = &m.value();
    return found && !found->is_null() ? found : nullptr;
}

Expected<void> readString(const json::object& o, std::string_view name, std::string& out) {
    const json::value* v = member(o, name);
    if (!v) return {};
    if (!v->is_string()) return fail(std::string(name) + " must be a string");
    out = std::string(v->get_string());
    return {};
}

Expected<void> readInt(const json::object& o, std::string_view name, std::int64_t& out) {
    const json::value* v = member(o, name);
    if (!v) return {};
    if (!v->is_int64()) return fail(std::string(name) + " must be a whole number");
    out = v->get_int64();
    return {};
}

Expected<void> readBool(const json::object& o, std::string_view name, bool& out) {
    const json::value* v = member(o, name);
    if (!v) return {};
    if (!v->is_bool()) return fail(std::string(name) + " must be true or false");
    out = v->get_bool();
    return {};
}

std::optional<TargetKind> kindNamed(std::string_view name) {
    for (TargetKind k : allKinds)
        if (targetKindName(k) == name) return k;
    return std::nullopt;
}

std::optional<EventKind> choosableNamed(std::string_view name) {
    for (EventKind e : choosable)
        if (eventName(e) == name) return e;
    return std::nullopt;
}

bool botTokenShaped(std::string_view t) {
    const auto colon = t.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == t.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i < colon ? (c < '0' || c > '9')
                      : i > colon &&
                            !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool chatIdShaped(std::string_view id) {
    if (id.empty() || id.size() > maxChatId) return false;
    if (id[0] == '@') {
        for (char c : id.substr(1))
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        return id.size() > 1;
    }
    const std::string_view digits = id[0] == '-' ? id.substr(1) : id;
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// Header values and tokens: printable ASCII only, so nothing can end a
// header line.
bool printable(std::string_view s) {
    for (char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

bool hostShaped(std::string_view h) {
    if (h.empty() || h.size() > maxHost) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(h), ec);
    if (!ec) return true;
    if (h.front() == '.' || h.back() == '.' || h.find("..") != std::string_view::npos) return false;
    for (char c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

// An address as SMTP takes it without SMTPUTF8: a dot-atom of ASCII before
// the "@", a host name after it; nothing that could end a command or a
// header.
bool addressShaped(std::string_view a) {
    const auto at = a.rfind('@');
    if (a.size() > maxAddress || at == std::string_view::npos || at == 0 || at > 64) return false;
    const std::string_view local = a.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    for (char c : local)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) == std::string_view::npos)
            return false;
    const std::string_view domain = a.substr(at + 1);
    return domain.find('.') != std::string_view::npos && hostShaped(domain) &&
           !std::isdigit(static_cast<unsigned char>(domain.back()));
}

// Text that reaches a command line of its own: no control characters.
bool lineSafe(std::string_view s) {
    // As bytes: char is signed on x86-64 and unsigned on arm64.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

Expected<void> readStrings(const json::object& o, std::string_view name,
                           std::vector<std::string>& out) {
    const json::value* v = member(o, name);
    if (!v) return {};
    if (v->is_string()) {
        out = {std::string(v->get_string())};
        return {};
    }
    if (!v->is_array()) return fail(std::string(name) + " must be a list of addresses");
    out.clear();
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return fail(std::string(name) + " must be a list of addresses");
        out.emplace_back(e.get_string());
    }
    return {};
}

Expected<void> checkUrl(const std::string& text, bool needsPath) {
    if (text.empty()) return fail("url is required");
    if (text.size() > maxUrl) return fail("url is too long");
    auto u = net::parseUrl(text);
    if (!u) return fail("url is not a valid address");
    if (u->scheme != "https" && !privateHost(u->host))
        return fail("url must start with https:// (plain http only to a local address)");
    if (needsPath && (u->target.size() < 2 || u->target[0] != '/'))
        return fail("url must name a topic");
    return {};
}

Expected<void> checkTarget(const Target& t) {
    switch (t.kind) {
        case TargetKind::ntfy:
            if (auto r = checkUrl(t.url, true); !r) return r;
            if (t.token.size() > maxSecret || !printable(t.token))
                return fail("token is not an access token");
            return {};
        case TargetKind::telegram:
            if (t.botToken.empty()) return fail("botToken is required");
            if (t.botToken.size() > maxSecret || !botTokenShaped(t.botToken))
                return fail("botToken is not a bot token");
            if (!chatIdShaped(t.chatId)) return fail("chatId must be a chat's number or @name");
            return {};
        case TargetKind::webhook:
            if (auto r = checkUrl(t.url, false); !r) return r;
            if (t.format != "json" && t.format != "discord" && t.format != "slack")
                return fail("format must be json, discord or slack");
            return {};
        case TargetKind::heartbeat:
            if (auto r = checkUrl(t.url, false); !r) return r;
            if (t.every < 1 || t.every > 60) return fail("every must be from 1 to 60 minutes");
            return {};
        case TargetKind::email:
            if (t.host.empty()) return fail("host is required");
            if (!hostShaped(t.host)) return fail("host must be a mail server's name or address");
            if (t.port < 1 || t.port > 65535) return fail("port must be from 1 to 65535");
            if (t.security != "tls" && t.security != "starttls")
                return fail("security must be tls or starttls");
            if (t.username.size() > maxSecret || !lineSafe(t.username))
                return fail("username is not a user name");
            if (!t.username.empty() && t.password.empty())
                return fail("password is required with a username");
            if (t.password.size() > maxSecret || !lineSafe(t.password))
                return fail("password is not a password");
            if (!addressShaped(t.from)) return fail("from must be an e-mail address");
            if (t.to.empty() || t.to.size() > maxRecipients)
                return fail("to must list from 1 to 10 e-mail addresses");
            for (const auto& a : t.to)
                if (!addressShaped(a)) return fail("to must list from 1 to 10 e-mail addresses");
            return {};
    }
    return {};
}

Expected<Target> readTarget(const json::value& v, const std::vector<Target>& stored,
                            std::size_t at) {
    if (!v.is_object()) return fail("must be an object");
    const json::object& o = v.get_object();
    std::string type;
    if (auto r = readString(o, "type", type); !r) return std::unexpected(r.error());
    auto kind = kindNamed(type);
    if (!kind) return fail("type must be ntfy, telegram, webhook, heartbeat or email");
    Target t;
    t.kind = *kind;
    if (*kind == TargetKind::webhook) t.format = "json";
    // What the request leaves out of a secret stays as stored.
    if (at < stored.size() && stored[at].kind == *kind) {
        t.url = stored[at].url;
        t.token = stored[at].token;
        t.botToken = stored[at].botToken;
    }
    for (auto r : {readString(o, "url", t.url), readString(o, "token", t.token),
                   readString(o, "botToken", t.botToken), readString(o, "chatId", t.chatId),
                   readString(o, "format", t.format), readInt(o, "every", t.every)})
        if (!r) return std::unexpected(r.error());
    if (*kind == TargetKind::email) {
        t.security = "starttls";
        for (auto r : {readString(o, "host", t.host), readInt(o, "port", t.port),
                       readString(o, "security", t.security), readString(o, "username", t.username),
                       readString(o, "password", t.password), readString(o, "from", t.from),
                       readStrings(o, "to", t.to)})
            if (!r) return std::unexpected(r.error());
        if (t.port == 0) t.port = t.security == "tls" ? 465 : 587;
        // The stored password goes only to the server and the user it was
        // given for: a request that changes either must give it again.
        const bool sameLogin = at < stored.size() && stored[at].kind == *kind &&
                               stored[at].host == t.host && stored[at].username == t.username;
        if (!member(o, "password")) t.password = sameLogin ? stored[at].password : "";
        if (t.username.empty()) t.password.clear();
    }
    if (*kind != TargetKind::ntfy) t.token.clear();
    if (*kind != TargetKind::telegram) t.botToken.clear(), t.chatId.clear();
    if (*kind == TargetKind::telegram || *kind == TargetKind::email) t.url.clear();
    if (*kind != TargetKind::webhook) t.format.clear();
    if (*kind != TargetKind::heartbeat) t.every = 0;
    if (auto r = checkTarget(t); !r) return std::unexpected(r.error());
    return t;
}

Expected<AlertSettings> readSettings(const json::value& v, const AlertSettings& stored) {
    if (!v.is_object()) return fail("the settings must be an object");
    const json::object& o = v.get_object();
    AlertSettings s;
    for (auto r : {readBool(o, "enabled", s.enabled), readInt(o, "after", s.after),
                   readString(o, "language", s.language)})
        if (!r) return std::unexpected(r.error());
    if (s.after < 1 || s.after > 60) return fail("after must be from 1 to 60 minutes");
    if (s.language != "no" && s.language != "en") return fail("language must be no or en");
    if (const json::value* ev = member(o, "events")) {
        if (!ev->is_array()) return fail("events must be a list");
        s.events.clear();
        for (const auto& e : ev->get_array()) {
            std::optional<EventKind> k;
            if (e.is_string()) k = choosableNamed(e.get_string());
            if (!k)
                return fail("events may hold only down, recovered, degraded, update and rollback");
            if (!s.tellsEvent(*k)) s.events.push_back(*k);
        }
    }
    if (const json::value* ts = member(o, "targets")) {
        if (!ts->is_array()) return fail("targets must be a list");
        if (ts->get_array().size() > maxTargets) return fail("at most 5 targets");
        std::size_t i = 0;
        for (const auto& t : ts->get_array()) {
            auto target = readTarget(t, stored.targets, i++);
            if (!target)
                return std::unexpected(Error::wrap("target " + std::to_string(i), target.error()));
            s.targets.push_back(std::move(*target));
        }
    }
    return s;
}

}  // namespace

std::string_view targetKindName(TargetKind k) {
    switch (k) {
        case TargetKind::ntfy:
            return "ntfy";
        case TargetKind::telegram:
            return "telegram";
        case TargetKind::webhook:
            return "webhook";
        case TargetKind::heartbeat:
            return "heartbeat";
        case TargetKind::email:
            return "email";
    }
    return "";
}

std::string_view eventName(EventKind e) {
    switch (e) {
        case EventKind::down:
            return "down";
        case EventKind::recovered:
            return "recovered";
        case EventKind::degraded:
            return "degraded";
        case EventKind::update:
            return "update";
        case EventKind::rollback:
            return "rollback";
        case EventKind::restore:
            return "restore";
        case EventKind::test:
            return "test";
    }
    return "";
}

std::uint64_t Target::key() const {
    // FNV-1a: stable across builds and runs, unlike std::hash.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    };
    mix(targetKindName(kind));
    mix(url);
    mix(botToken);
    mix(chatId);
    // Only an e-mail target has these: the other kinds keep their keys.
    if (kind == TargetKind::email) {
        mix(host);
        mix(std::to_string(port));
        mix(username);
        mix(from);
        for (const auto& a : to) mix(a);
    }
    return h;
}

bool AlertSettings::tellsEvent(EventKind e) const {
    if (e == EventKind::test) return true;
    if (e == EventKind::restore) e = EventKind::rollback;
    for (EventKind c : events)
        if (c == e) return true;
    return false;
}

Expected<AlertSettings> alertSettingsFromFile(std::string_view text) {
    auto v = http::parseJsonDocument(text);
    if (!v) return std::unexpected(v.error());
    return readSettings(*v, AlertSettings{});
}

Expected<AlertSettings> alertSettingsFromBody(std::string_view body, const AlertSettings& stored) {
    auto v = http::parseJsonBody(body);
    if (!v) return fail("the body is not JSON");
    return readSettings(*v, stored);
}

namespace {

json::object settingsObject(const AlertSettings& s, bool secrets) {
    json::object o;
    o["enabled"] = s.enabled;
    o["after"] = s.after;
    o["language"] = s.language;
    json::array events;
    for (EventKind e : s.events) events.emplace_back(eventName(e));
    o["events"] = std::move(events);
    json::array targets;
    for (const Target& t : s.targets) {
        json::object j;
        j["type"] = targetKindName(t.kind);
        if (t.kind != TargetKind::telegram && t.kind != TargetKind::email) {
            if (secrets) {
                j["url"] = t.url;
            } else {
                j["url"] = originOf(t.url);
                j["urlSet"] = !t.url.empty();
            }
        }
        switch (t.kind) {
            case TargetKind::ntfy:
                if (secrets)
                    j["token"] = t.token;
                else
                    j["tokenSet"] = !t.token.empty();
                break;
            case TargetKind::telegram:
                if (secrets)
                    j["botToken"] = t.botToken;
                else
                    j["botTokenSet"] = !t.botToken.empty();
                j["chatId"] = t.chatId;
                break;
            case TargetKind::webhook:
                j["format"] = t.format;
                break;
            case TargetKind::heartbeat:
                j["every"] = t.every;
                break;
            case TargetKind::email: {
                j["host"] = t.host;
                j["port"] = t.port;
                j["security"] = t.security;
                j["username"] = t.username;
                if (secrets)
                    j["password"] = t.password;
                else
                    j["passwordSet"] = !t.password.empty();
                j["from"] = t.from;
                json::array to;
                for (const auto& a : t.to) to.emplace_back(a);
                j["to"] = std::move(to);
                break;
            }
        }
        targets.emplace_back(std::move(j));
    }
    o["targets"] = std::move(targets);
    return o;
}

}  // namespace

std::string encodeAlertSettings(const AlertSettings& s) {
    return http::toJson(settingsObject(s, true));
}

json::object publicJson(const AlertSettings& s) {
    return settingsObject(s, false);
}

std::string originOf(std::string_view url) {
    auto u = net::parseUrl(url);
    if (!u) return "";
    return u->scheme + "://" + u->authority();
}

bool privateHost(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
        return privateHost(
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string());
    const auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

}  // namespace tui::alerts

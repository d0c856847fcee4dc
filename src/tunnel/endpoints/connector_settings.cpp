#include "tunnel/endpoints/connector_settings.h"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <span>
#include <utility>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "http/json_in.h"
#include "http/json_out.h"
#include "http/peer_address.h"
#include "http/replies.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

namespace {

// Far above anything a save writes; a bigger file is not ours.
constexpr std::size_t maxSettingsFile = 64 * 1024;

constexpr const char* invalidSettings = "Invalid connector settings";

boost::json::object settingsJson(const ConnectorOptions& o) {
    boost::json::object out;
    out["protocol"] = o.protocol;
    if (!o.edgeIpVersion.empty()) out["edgeIpVersion"] = o.edgeIpVersion;
    if (!o.region.empty()) out["region"] = o.region;
    if (o.postQuantum) out["postQuantum"] = true;
    return out;
}

constexpr const char* badEdgeIpVersion =
    "Invalid connector settings: edgeIpVersion must be empty, auto, 4 or 6";
constexpr const char* badRegion = "Invalid connector settings: region must be empty or us";
constexpr const char* badPostQuantum =
    "Invalid connector settings: postQuantum must be true or false";

}  // namespace

std::optional<ConnectorOptions> optionsFromFile(std::string_view text) {
    ConnectorOptions o;
    o.protocol.clear();  // the one member a file must hold
    const http::JsonField fields[] = {{"protocol", &o.protocol},
                                      {"edgeIpVersion", &o.edgeIpVersion},
                                      {"region", &o.region},
                                      {"postQuantum", &o.postQuantum}};
    if (!http::readJsonDocument(text, fields) || !valid(o)) return std::nullopt;
    return o;
}

Expected<ConnectorOptions> optionsFromBody(std::string_view body, const ConnectorOptions& current) {
    auto value = http::parseJsonBody(body);
    if (!value) return fail(invalidSettings);
    std::optional<std::string> protocol, edgeIpVersion, region;
    std::optional<bool> postQuantum;
    // Each member read on its own, so a refusal names the one that was
    // wrong; the protocol's refusal is the one it always had.
    const std::pair<http::JsonField, const char*> members[] = {
        {{"protocol", &protocol}, invalidSettings},
        {{"edgeIpVersion", &edgeIpVersion}, badEdgeIpVersion},
        {{"region", &region}, badRegion},
        {{"postQuantum", &postQuantum}, badPostQuantum},
    };
    for (const auto& [field, refusal] : members)
        if (!http::applyJsonFields(*value, std::span(&field, 1))) return fail(refusal);
    if (protocol && !validProtocol(*protocol)) return fail(invalidSettings);
    if (edgeIpVersion && !validEdgeIpVersion(*edgeIpVersion)) return fail(badEdgeIpVersion);
    if (region && !validRegion(*region)) return fail(badRegion);
    // Nothing of ours named ({}, null, or other members only).
    if (!protocol && !edgeIpVersion && !region && !postQuantum) return fail(invalidSettings);
    ConnectorOptions o = current;
    if (protocol) o.protocol = *protocol;
    if (edgeIpVersion) o.edgeIpVersion = *edgeIpVersion;
    if (region) o.region = *region;
    if (postQuantum) o.postQuantum = *postQuantum;
    return o;
}

std::string encodeOptions(const ConnectorOptions& o) {
    return http::toJson(settingsJson(o));
}

ConnectorSettings::ConnectorSettings(Manager& m)
    : m_(m), path_(joinPath(m.dataDir(), connectorSettingsFile)) {
    auto text = readSmallFile(path_, maxSettingsFile);
    if (!text) {
        const int err = text.error().sysErrno();
        if (err != ENOENT)
            logLine(err == EFBIG ? "Invalid connector settings"
                                 : "Could not read connector settings");
        return;
    }
    auto options = optionsFromFile(*text);
    if (!options) {
        logLine("Invalid connector settings");
        return;
    }
    m_.setConnectorOptions(*options);
}

void handleConnectorSettings(ConnectorSettings& c, const http::Request& r, http::Response& w) {
    std::lock_guard lock(c.mu_);
    const ConnectorOptions current = c.m_.connectorOptions();
    if (r.method == "GET") return http::writeJSON(w, 200, settingsJson(current));
    if (r.header("Content-Type") != std::optional<std::string_view>("application/json")) {
        w.status = 415;
        return;
    }
    auto wanted = optionsFromBody(r.body, current);
    if (!wanted) return http::writeError(w, wanted.error().text(), 400);
    const bool changed = *wanted != current;
    if (changed) {
        if (!replaceFile(c.path_, encodeOptions(*wanted))) {
            ::unlink((c.path_ + ".new").c_str());
            return http::writeError(w, "Could not save connector settings", 500);
        }
        c.m_.setConnectorOptions(*wanted);
    }
    // Before the restart: a watch of the change hears the new run start.
    if (c.saved_) c.saved_(changed, current, http::tunnelVisitor(r).has_value());
    // As a token save: the running connector ends and the next start
    // carries the new flags.
    if (changed) c.m_.restart();
    http::writeJSON(w, 200, settingsJson(*wanted));
}

Expected<void> ConnectorSettings::putBack(std::string_view text) {
    auto options = optionsFromFile(text);
    if (!options) return fail("the previous settings are not valid");
    std::lock_guard lock(mu_);
    if (auto r = replaceFile(path_, std::string(text)); !r) {
        ::unlink((path_ + ".new").c_str());
        return std::unexpected(Error::wrap("save connector settings", r.error().error));
    }
    m_.setConnectorOptions(*options);
    m_.restart();
    return {};
}

}  // namespace tui::tunnel

#include "tunnel/connector_settings.h"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <span>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "http/json_in.h"
#include "http/json_out.h"
#include "http/replies.h"
#include "tunnel/manager.h"

namespace tui::tunnel {

namespace {

// Far above anything a save writes; a bigger file is not ours.
constexpr std::size_t maxSettingsFile = 64 * 1024;

using JsonReader = Expected<void> (*)(std::string_view, std::span<const http::JsonField>);

std::optional<std::string> readProtocol(std::string_view text, JsonReader read) {
    std::string protocol;
    const http::JsonField fields[] = {{"protocol", &protocol}};
    if (!read(text, std::span(fields))) return std::nullopt;
    if (protocol != "auto" && protocol != "http2" && protocol != "quic") return std::nullopt;
    return protocol;
}

boost::json::object settingsJson(const std::string& protocol) {
    boost::json::object o;
    o["protocol"] = protocol;
    return o;
}

}  // namespace

std::optional<std::string> protocolFromBody(std::string_view body) {
    return readProtocol(body, http::readJsonBody);
}

std::optional<std::string> protocolFromFile(std::string_view text) {
    return readProtocol(text, http::readJsonDocument);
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
    auto protocol = protocolFromFile(*text);
    if (!protocol) {
        logLine("Invalid connector settings");
        return;
    }
    m_.setProtocol(*protocol);
}

void ConnectorSettings::serveHTTP(const http::Request& r, http::Response& w) {
    std::lock_guard lock(mu_);
    if (r.method == "GET") return http::writeJSON(w, 200, settingsJson(m_.protocol()));
    if (r.header("Content-Type") != std::optional<std::string_view>("application/json")) {
        w.status = 415;
        return;
    }
    auto protocol = protocolFromBody(r.body);
    if (!protocol) return http::writeError(w, "Invalid connector settings", 400);
    if (*protocol != m_.protocol()) {
        if (!replaceFile(path_, http::toJson(settingsJson(*protocol)))) {
            ::unlink((path_ + ".new").c_str());
            return http::writeError(w, "Could not save connector settings", 500);
        }
        // As a token save: the running connector ends and the next start
        // carries the new flag.
        m_.setProtocol(*protocol);
        m_.restart();
    }
    http::writeJSON(w, 200, settingsJson(*protocol));
}

}  // namespace tui::tunnel

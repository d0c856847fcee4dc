#include "routes.h"

#include "alerts/alerts.h"
#include "http/pages.h"
#include "lock/pin_lock.h"
#include "tunnel/endpoints/connector_settings.h"
#include "tunnel/endpoints/health_endpoints.h"
#include "tunnel/endpoints/status.h"
#include "tunnel/endpoints/token.h"
#include "tunnel/supervision/manager.h"
#include "tunnel/supervision/published.h"
#include "update/auto_settings.h"
#include "update/auto_updater.h"
#include "update/endpoints.h"
#include "update/restore.h"
#include "update/updater.h"

namespace tui {

namespace {

using http::Handler;
using http::Request;
using http::Response;

enum class Lane { io, owner, status, update };
// `sealed`: guarded, and its reads too need the unlocked session (they name
// the owner's accounts).
enum class Guard { open, guarded, sealed };

struct Route {
    const char* pattern;
    Lane lane;
    // Blank-separated, exact ("GET" does not take HEAD); empty: the handler
    // answers every method itself.
    std::string_view methods;
    http::MethodRefusal refusal;
    std::size_t bodyLimit;
    Guard guard;
    Handler handler;
};

// An endpoint of one of the services: `fn(service, request, response)`.
template <typename T>
Handler endpoint(T& service, void (*fn)(T&, const Request&, Response&)) {
    return [&service, fn](const Request& r, Response& w) { fn(service, r, w); };
}

}  // namespace

void registerRoutes(http::Router& router, const Services& s, const Lanes& lanes) {
    using enum Lane;
    using enum Guard;
    constexpr auto plain = http::MethodRefusal::plainText;
    constexpr auto bare = http::MethodRefusal::emptyBody;
    tunnel::Manager& m = s.manager;
    update::Updater& u = s.updater;
    Handler metrics = [&h = s.health, &sources = s.monitors](const Request& r, Response& w) {
        tunnel::handleMetrics(h, sources, r, w);
    };
    // The owner of connector changes saves the token and shows a change on probation.
    Handler tokenSave = [&u](const Request& r, Response& w) {
        tunnel::handleToken(
            [&u](std::string_view t, bool throughTunnel) { return u.saveToken(t, throughTunnel); },
            r, w);
    };
    Handler statusReply = [&m, &u](const Request& r, Response& w) {
        tunnel::handleStatus(
            m,
            [&u](bool visit) -> std::optional<tunnel::StatusTrial> {
                auto t = u.trial(visit);
                if (!t) return std::nullopt;
                return tunnel::StatusTrial{std::string(update::kindName(t->kind)), t->awaitingVisit,
                                           t->confirmed};
            },
            r, w);
    };

    // The page and the icon are bytes in memory: answered on the I/O thread,
    // never queued behind slow API work. The guard decides before the route's
    // method test.
    // clang-format off
    const Route routes[] = {
        // pattern                    lane    methods    refusal body limit                               guard    handler
        {"/",                         io,     "",        plain,  0,                                       open,    http::handleIndex},
        {"GET /icon.png",             io,     "",        plain,  0,                                       open,    http::handleIcon},
        {"/api/status",               status, "GET",     plain,  0,                                       open,    statusReply},
        {"/api/published",            status, "GET",     plain,  0,                                       open,    endpoint(s.published, tunnel::handlePublished)},
        {"/api/health",               status, "GET HEAD", plain, 0,                                       open,    endpoint(s.health, tunnel::handleHealth)},
        {"/api/history",              status, "GET",     plain,  0,                                       open,    endpoint(s.health, tunnel::handleHistory)},
        {"/metrics",                  status, "GET",     plain,  0,                                       open,    metrics},
        {"/api/pin",                  owner,  "",        plain,  lock::pinBodyLimit,                      open,    endpoint(s.pinLock, lock::handlePin)},
        {"/api/token",                owner,  "POST",    plain,  tunnel::tokenBodyLimit,                  guarded, tokenSave},
        {"/api/update-status",        status, "GET",     plain,  0,                                       open,    endpoint(u, update::handleUpdateStatus)},
        {"/api/update-cloudflared",   update, "POST",    plain,  0,                                       guarded, endpoint(u, update::handleCloudflaredUpdate)},
        {"/api/restore-cloudflared",  update, "POST",    plain,  0,                                       guarded, endpoint(u, update::handleRestore)},
        {"/api/auto-update",          owner,  "GET PUT", bare,   update::autoSettingsBodyLimit,           guarded, endpoint(s.autoUpdater, update::handleAutoUpdate)},
        {"/api/connector-settings",   owner,  "GET PUT", bare,   tunnel::connectorSettingsBodyLimit,      guarded, endpoint(s.connectorSettings, tunnel::handleConnectorSettings)},
        {"/api/alerts",               owner,  "GET PUT", bare,   alerts::alertSettingsBodyLimit,          sealed,  endpoint(s.alerts, alerts::handleAlerts)},
        // Up to 15 s a target: the lane of long outbound work, not the owner's.
        {"/api/alerts/test",          update, "POST",    plain,  0,                                       guarded, endpoint(s.alerts, alerts::handleAlertTest)},
    };
    // clang-format on

    for (const Route& route : routes) {
        http::RouteOptions options;
        options.readBody(route.bodyLimit);
        switch (route.lane) {
            case io:
                break;
            case owner:
                options.on(lanes.owner);
                break;
            case status:
                options.on(lanes.status);
                break;
            case update:
                options.on(lanes.update);
                break;
        }
        if (!route.methods.empty()) options.only(route.methods, route.refusal);
        if (route.guard == guarded)
            options.wrappedBy([&pin = s.pinLock](Handler h) { return pin.guard(std::move(h)); });
        if (route.guard == sealed)
            options.wrappedBy(
                [&pin = s.pinLock](Handler h) { return pin.guardReads(std::move(h)); });
        router.handle(route.pattern, route.handler, std::move(options));
    }
}

}  // namespace tui

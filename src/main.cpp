// tunnel-ui: start-up order, wiring and the signal task.
//
// The appliance starts us by path (no arguments) and stops us with SIGTERM.
// Start-up runs in a fixed order; any failure before serving writes one log
// line and exits with status 1. After a signal we stop the connector, shut the
// server down gracefully within 5 s and exit 0 without waiting for the
// connector to end.

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "alerts/alerts.h"
#include "base/data_dir.h"
#include "base/io_thread.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "http/host_check.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "lock/pin_lock.h"
#include "routes.h"
#include "startup.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/connector/version.h"
#include "tunnel/endpoints/connector_settings.h"
#include "tunnel/endpoints/health_endpoints.h"
#include "tunnel/process/app_files.h"
#include "tunnel/supervision/connector_reads.h"
#include "tunnel/supervision/manager.h"
#include "tunnel/supervision/published.h"
#include "tunnel/supervision/stale_connector.h"
#include "tunnel/supervision/tunnel_health.h"
#include "tunnel/supervision/watchdog.h"
#include "update/auto_updater.h"
#include "update/install.h"
#include "update/release.h"
#include "update/updater.h"

namespace http = tui::http;
namespace tunnel = tui::tunnel;
namespace update = tui::update;
namespace alerts = tui::alerts;

int main(int argc, char** argv) {
    tui::hardenProcess();
    tui::StartUp startUp;
    const std::string appDir = startUp.must(tui::appDirOfStart(argc > 0 ? argv[0] : "tunnel-ui"));
    const std::string dataDir = tui::joinPath(appDir, "etc");
    startUp.must(tui::makeDataDir(dataDir));
    if (auto said = tui::tightenDataDir(dataDir, ::geteuid())) tui::logLine(*said);
    update::removeLeftovers(appDir);
    const std::string tokenFile = tui::joinPath(dataDir, "tunnel-token");
    const std::string launcher = tui::joinPath(tui::joinPath(appDir, "bin"), "cloudflared");
    // What we execute is ours alone to change; each start looks again.
    if (auto said = tunnel::tightenedLine(tunnel::tightenAppFiles(launcher, ::geteuid())))
        tui::logLine(*said);

    // The long-lived threads start from here to the automatic updater, where
    // failing to get one is fatal anyway; after that the only threads are,
    // on kernels before 5.3, one that watches each child for its end
    // (tunnel/child.h). The worker lanes' sizes and why: routes.h.
    auto lane = [&](tui::LaneSize s) {
        return startUp.build<http::WorkerPool>(s.threads, s.queued);
    };
    auto ownerLane = lane(tui::ownerLane), statusLane = lane(tui::statusLane),
         updateLane = lane(tui::updateLane);
    // With its kill timer's thread.
    auto manager = startUp.build<tunnel::Manager>(appDir, dataDir, tokenFile, launcher);
    // The owner of the connector's executables and their history; the
    // version in place is asked once, so each run knows which version it proves.
    update::Updater updater(*manager, appDir, dataDir);
    updater.files().history().load();
    updater.files().reconcile();
    updater.files().setInstalled(update::versionIn(manager->version()));
    // Before our first start: one connector, never two.
    tunnel::stopLeftoverConnectors(tokenFile);
    // What hears the supervisor comes before it: the history (which version
    // held an edge), the probation of a newly installed connector, the
    // watchdog of one that stops connecting, and the published routes (the
    // connector's configuration line). The owner's protocol choice is in
    // force before the first start.
    tunnel::ConnectorSettings connectorSettings(*manager);
    // A change of the settings is watched by the owner of connector changes,
    // who puts the previous ones back when it never connects.
    connectorSettings.onSave(
        [&updater](bool changed, const tunnel::ConnectorOptions& before, bool throughTunnel) {
            updater.settingsSaved(changed, tunnel::encodeOptions(before), throughTunnel);
        });
    updater.restoreSettingsWith(
        [&connectorSettings](std::string_view text) { return connectorSettings.putBack(text); });
    // The tunnel's health and its history; the watchdog's reads keep it
    // current while a run goes on. The owner's alerts hear its changes of
    // state and the updater's changes of the executable.
    tunnel::TunnelHealth health(*manager, tui::joinPath(dataDir, "tunnel-history.jsonl"));
    alerts::Alerts told(dataDir);
    health.addChangeObserver([&told](const tunnel::HealthNow& now) { told.observe(now); });
    told.confirmWith([&health] { return health.current(); });
    updater.addChangeObserver(
        [&told](update::ExecutableChange what, const std::string& from, const std::string& to) {
            using enum update::ExecutableChange;
            told.tell(what == installed    ? alerts::EventKind::update
                      : what == rolledBack ? alerts::EventKind::rollback
                                           : alerts::EventKind::restore,
                      from, to);
        });
    startUp.must(updater.start());
    startUp.must(told.start());
    startUp.must(health.start());
    tunnel::Watchdog watchdog(*manager, tunnel::WatchdogTiming{}, [&health, &m = *manager] {
        const auto n = tunnel::metricConnections(m);
        health.connectionsRead(n);
        return n;
    });
    startUp.must(watchdog.start());
    tunnel::Published published(*manager);
    // Never joined: the process ends with _exit.
    startUp.build<std::thread>(&tunnel::Manager::supervise, manager.get())->detach();
    startUp.supervisorRuns(*manager);
    auto autoUpdater = update::newAutoUpdater(updater);
    startUp.must(autoUpdater->start());

    const std::uint16_t port = tui::choosePort(std::getenv("BRIMVALE_TUNNEL_UI_PORT"));
    auto pinLock = startUp.must(tui::lock::loadPIN(dataDir));
    http::Router router;
    const tunnel::MonitorSources monitors{
        [&m = *manager] { return m.runs() > 0 ? m.runs() - 1 : 0; },
        [&watchdog] { return watchdog.restarts(); }, [&updater] { return updater.rollbacks(); },
        [&published] { return published.origins(); }};
    tui::registerRoutes(router,
                        {*manager, *pinLock, *autoUpdater, connectorSettings, updater, published,
                         health, monitors, told},
                        {*ownerLane, *statusLane, *updateLane});
    http::ServerOptions options;
    options.port = port;
    // The appliance's own certificate.
    options.certFile = "/usr/builtin/etc/certificate/ssl.crt";
    options.keyFile = "/usr/builtin/etc/certificate/ssl.key";
    // The names a request may carry in Host: the machine's, the owner's
    // (HOSTS= in tunnel-ui.conf) and the tunnel's names of this page.
    auto hosts = http::machineNames();
    const char* listed = std::getenv("BRIMVALE_TUNNEL_UI_HOSTS");
    for (auto& n : http::listedNames(listed ? listed : "")) hosts.push_back(std::move(n));
    options.hosts = http::HostCheck(std::move(hosts), [&published, port](std::string_view name) {
        return published.pageNames().sendsHere(name, port);
    });
    if (rlimit nofile; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
        options.maxConnections = http::connectionCap(nofile.rlim_cur);
    boost::asio::io_context ioc(1);
    http::Server server(ioc, router, options);

    // The signal task: the first interrupt or terminate starts the shutdown;
    // later ones are taken and change nothing.
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    bool stopping = false;
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int) {
            if (ec) return;
            signals.async_wait(onSignal);
            if (stopping) return;
            stopping = true;
            manager->closeStop();
            updater.probation().halt();
            autoUpdater->stop();
            manager->stopProcess();
            server.shutdown(std::chrono::seconds(5), [&] { ioc.stop(); });
        };
    signals.async_wait(onSignal);

    tui::logLine("management UI listening on 0.0.0.0:" + std::to_string(port));
    startUp.must(server.listen());
    tui::runIoThread(ioc);
    // Off the I/O thread: a send in progress is cancelled, the history gets
    // its stop line.
    told.stop();
    health.stop();

    // Handlers still running on the lanes, and the connector, are not waited
    // for; only a start in progress is, so that the stop reaches its child.
    manager->awaitStart(tui::StartUp::startLimit);
    // An update still downloading ends with the process; its file must not
    // stay behind (up to 150 MiB on the appliance's disk). The executable it
    // keeps is its own until it ends: held by the update lock, kept here.
    auto updating = updater.tryLock();
    update::removeLeftovers(
        appDir, updating.owns_lock() ? update::Leftovers::all : update::Leftovers::downloadsOnly);
    tui::endProcess(0);
}

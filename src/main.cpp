// tunnel-ui: start-up order, wiring and the signal task.
//
// The appliance starts us by path (no arguments) and stops us with SIGTERM.
// Start-up runs in a fixed order; any failure before serving writes one log
// line and exits with status 1. After a signal we stop the connector, shut the
// server down gracefully within 5 s and exit 0 without waiting for the
// connector to end.

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "alerts/alerts.h"
#include "base/data_dir.h"
#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "lock/pin_lock.h"
#include "routes.h"
#include "tunnel/connector_settings.h"
#include "tunnel/manager.h"
#include "tunnel/published.h"
#include "tunnel/stale_connector.h"
#include "tunnel/tunnel_health.h"
#include "tunnel/version.h"
#include "tunnel/watchdog.h"
#include "update/auto_updater.h"
#include "update/executables.h"
#include "update/install.h"
#include "update/probation.h"
#include "update/release.h"
#include "update/restore.h"

namespace {

constexpr const char* certFile = "/usr/builtin/etc/certificate/ssl.crt";
constexpr const char* keyFile = "/usr/builtin/etc/certificate/ssl.key";
// How long the end of the process waits for a start of the connector in
// progress (a start takes milliseconds; the exec of a launcher script).
constexpr auto startLimit = std::chrono::seconds(2);

// The process ends with _exit: handlers may still run on the workers, and
// the connector is not waited for. That skips LeakSanitizer's check at exit,
// so sanitizer builds run it here; a leak then fails the run.
[[noreturn]] void endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(status);
}

[[noreturn]] void fatal(const std::string& text) {
    tui::logLine(text);
    endProcess(1);
}

// Runs the I/O thread's loop. A handler that throws costs its own work (the
// server answers 500 for a route's handler), never the service: the loop is
// entered again, as Asio allows.
void runIoThread(boost::asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            tui::logLine(std::string("I/O thread: handler failed: ") + e.what());
        } catch (...) {
            tui::logLine("I/O thread: handler failed: unknown exception");
        }
    }
}

// mkdir -p with mode 0700 for what it creates; an existing directory is used
// as it is.
tui::Expected<void> makeDirs(const std::string& path) {
    std::string partial;
    std::size_t i = 0;
    while (i < path.size()) {
        auto next = path.find('/', i + 1);
        partial = path.substr(0, next);
        i = next == std::string::npos ? path.size() : next;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(tui::Error::fromErrno("mkdir " + partial, errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(tui::Error::fromErrno("mkdir " + path, errno));
    if (!S_ISDIR(st.st_mode)) return tui::fail("mkdir " + path + ": not a directory");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a client that went away must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD is inherited across exec; with it the kernel reaps
    // our children itself and no exit status can be read.
    ::signal(SIGCHLD, SIG_DFL);
    // OpenSSL's error-string tables cost about half a MiB of resident memory
    // on a box that has little; the server words the TLS failures it logs.
    // No configuration file is read: the appliance's, if any, was written for
    // its own OpenSSL and could ask a static binary to load modules.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                     nullptr);
    // The token and the PIN session live in memory: no core file may hold
    // them, nor the connector's (it inherits the limit and holds the token).
    // Lowering a limit is always allowed.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Each connection costs a descriptor; the soft limit is often 1024 while
    // the hard limit allows far more.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = std::min<rlim_t>(rl.rlim_max, 8192);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
    }

    // App directory from the start path; links are not resolved. The working
    // directory matters only for a relative start path (it may be gone).
    const std::string startPath = argc > 0 ? argv[0] : "tunnel-ui";
    std::string cwd;
    if (!startPath.starts_with('/')) {
        char cwdBuf[PATH_MAX];
        if (::getcwd(cwdBuf, sizeof cwdBuf) == nullptr)
            fatal(tui::Error::fromErrno("getwd", errno).text());
        cwd = cwdBuf;
    }
    const std::string appDir = tui::appDirFrom(startPath, cwd);
    const std::string dataDir = tui::joinPath(appDir, "etc");
    if (auto r = makeDirs(dataDir); !r) fatal(r.error().text());
    if (auto said = tui::tightenDataDir(dataDir, ::geteuid())) tui::logLine(*said);
    tui::update::removeLeftovers(appDir);
    const std::string tokenFile = tui::joinPath(dataDir, "tunnel-token");
    const std::string launcher = tui::joinPath(tui::joinPath(appDir, "bin"), "cloudflared");
    // The connector's executables and their history; the version in place
    // is asked once, so each run knows which version it proves.
    tui::update::Executables files(appDir, dataDir);
    files.history().load();
    files.setInstalled(tui::update::versionIn(tui::tunnel::cloudflaredVersion(launcher)));
    // Before our first start: one connector, never two.
    tui::tunnel::stopLeftoverConnectors(tokenFile);

    boost::asio::io_context ioc(1);

    // Every long-lived thread starts here, where failing to get one is fatal
    // anyway; nothing later starts a thread, so no request can fail on one.
    // Worker lanes (see RunOn): each class of blocking work has threads of
    // its own, so none queues behind another.
    //  - owner: the PIN endpoint and the guarded routes. An unlock or a token
    //    save never waits behind status work. Two threads: an unlock holds
    //    one for a key derivation; the lock refuses PIN requests beyond one
    //    waiting.
    //  - status: reads anyone may send, as often as they like; each holds a
    //    thread for a version run (up to 2 s) and a metrics read (750 ms),
    //    an update status up to 14 s for a release check (forced ones share
    //    one check, and one at most waits for it, which leaves a thread for
    //    the rest). Capped at three, so a flood costs only its own wait.
    //  - update: the manual update, which holds its thread for minutes (a
    //    download). The update lock lets one run at a time; the second
    //    thread keeps the others' answers (409, the guard's refusals) prompt,
    //    and the owner's lane stays free for unlocks meanwhile.
    std::unique_ptr<tui::http::WorkerPool> ownerLane, statusLane, updateLane;
    std::unique_ptr<tui::tunnel::Manager> managerPtr;
    std::unique_ptr<tui::update::Probation> probation;
    std::unique_ptr<tui::tunnel::ConnectorSettings> connectorSettings;
    std::unique_ptr<tui::tunnel::Watchdog> watchdog;
    std::unique_ptr<tui::tunnel::Published> published;
    // [alerts: the tunnel's health and the alerts that hear it]
    std::unique_ptr<tui::tunnel::TunnelHealth> health;
    std::unique_ptr<tui::alerts::Alerts> alerts;
    try {
        ownerLane = std::make_unique<tui::http::WorkerPool>(2, 32);
        statusLane = std::make_unique<tui::http::WorkerPool>(3, 64);
        updateLane = std::make_unique<tui::http::WorkerPool>(2, 8);
        // [manager: built here (with its kill timer's thread)]
        managerPtr = std::make_unique<tui::tunnel::Manager>(appDir, dataDir, tokenFile, launcher);
        // What hears the supervisor comes before it: the history (which
        // version held an edge), the probation of a newly installed
        // connector, and the watchdog of one that stops connecting.
        files.listenTo(*managerPtr);
        // The owner's protocol choice is in force before the first start.
        connectorSettings = std::make_unique<tui::tunnel::ConnectorSettings>(*managerPtr);
        probation = std::make_unique<tui::update::Probation>(*managerPtr, files);
        if (auto r = probation->start(); !r) fatal(r.error().text());
        tui::update::setProbation(probation.get());
        watchdog = std::make_unique<tui::tunnel::Watchdog>(*managerPtr);
        if (auto r = watchdog->start(); !r) fatal(r.error().text());
        // Keeps the connector's configuration line as its output is read.
        published = std::make_unique<tui::tunnel::Published>(*managerPtr);
        // [alerts: health built and started before the supervisor, alerts observing it]
        health = std::make_unique<tui::tunnel::TunnelHealth>(
            *managerPtr, tui::joinPath(dataDir, "tunnel-history.jsonl"));
        alerts = std::make_unique<tui::alerts::Alerts>(dataDir);
        health->addChangeObserver([a = alerts.get()](const auto& now) { a->observe(now); });
        alerts->confirmWith([h = health.get()] { return h->current(); });
        if (auto r = alerts->start(); !r) fatal(r.error().text());
        tui::alerts::setAlerts(alerts.get());
        if (auto r = health->start(); !r) fatal(r.error().text());
        // [alerts: end]
        // [manager: supervisor started] Never joined: the process ends with _exit.
        std::thread(&tui::tunnel::Manager::supervise, managerPtr.get()).detach();
    } catch (const std::system_error& e) {
        fatal(std::string("start thread: ") + e.what());
    }
    tui::tunnel::Manager& manager = *managerPtr;
    // Past this point the connector may be running: a fatal error asks it to
    // end (also when it is being started just now), so that the next start
    // of the service does not find a second one.
    auto fatalAfterStart = [&manager](const std::string& text) {
        manager.closeStop();
        manager.stopProcess();
        manager.awaitStart(startLimit);
        fatal(text);
    };

    // [autoUpdater: built from its settings file and its task started]
    auto autoUpdater = tui::update::newAutoUpdater(manager);
    if (auto r = autoUpdater->start(); !r) fatalAfterStart(r.error().text());

    const std::uint16_t port = tui::choosePort(std::getenv("BRIMVALE_TUNNEL_UI_PORT"));

    // [loadPIN]
    auto pinLock = tui::lock::loadPIN(dataDir);
    if (!pinLock) fatalAfterStart(pinLock.error().text());

    // [routes: the whole table in routes.cpp]
    namespace http = tui::http;
    http::Router router;
    tui::registerRoutes(
        router,
        {manager, **pinLock, *autoUpdater, *connectorSettings, *probation, *published, *alerts},
        {*ownerLane, *statusLane, *updateLane});

    http::ServerOptions options;
    options.port = port;
    options.certFile = certFile;
    options.keyFile = keyFile;
    if (rlimit nofile; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
        options.maxConnections = http::connectionCap(nofile.rlim_cur);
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
            // [manager: close stop, then stopProcess]
            manager.closeStop();
            probation->end();
            autoUpdater->stop();
            manager.stopProcess();
            server.shutdown(std::chrono::seconds(5), [&] { ioc.stop(); });
        };
    signals.async_wait(onSignal);

    const std::string address = "0.0.0.0:" + std::to_string(port);
    tui::logLine("management UI listening on " + address);
    if (auto r = server.listen(); !r) fatalAfterStart(r.error().text());

    runIoThread(ioc);
    // [alerts: stopped at shutdown, off the I/O thread]
    health->stop();
    alerts->stop();

    // Handlers still running on the lanes, and the connector, are not waited
    // for; only a start in progress is, so that the stop reaches its child.
    manager.awaitStart(startLimit);
    // An update still downloading ends with the process; its file must not
    // stay behind (up to 150 MiB on the appliance's disk). The executable it
    // keeps is its own until it ends: held by the update lock, kept here.
    auto updating = tui::update::tryUpdateLock();
    tui::update::removeLeftovers(appDir, updating.owns_lock()
                                             ? tui::update::Leftovers::all
                                             : tui::update::Leftovers::downloadsOnly);
    endProcess(0);
}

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

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"
#include "http/pages.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "tunnel/manager.h"
#include "tunnel/token.h"
#include "update/endpoints.h"
#include "update/probation.h"
#include "lock/pin_lock.h"
#include "update/auto_updater.h"

namespace {

constexpr const char* certFile = "/usr/builtin/etc/certificate/ssl.crt";
constexpr const char* keyFile = "/usr/builtin/etc/certificate/ssl.key";

[[noreturn]] void fatal(const std::string& text) {
    tui::logLine(text);
    _exit(1);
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
    // OpenSSL's error-string tables cost about half a MiB of resident memory
    // on a box that has little; the server words the TLS failures it logs.
    // No configuration file is read: the appliance's, if any, was written for
    // its own OpenSSL and could ask a static binary to load modules.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                     nullptr);
    // Each connection costs a descriptor; the soft limit is often 1024 while
    // the hard limit allows far more.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = std::min<rlim_t>(rl.rlim_max, 8192);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
    }

    // App directory from the start path; links are not resolved.
    char cwdBuf[PATH_MAX];
    if (::getcwd(cwdBuf, sizeof cwdBuf) == nullptr)
        fatal(tui::Error::fromErrno("getwd", errno).text());
    const std::string appDir = tui::appDirFrom(argc > 0 ? argv[0] : "tunnel-ui", cwdBuf);
    const std::string dataDir = tui::joinPath(appDir, "etc");
    if (auto r = makeDirs(dataDir); !r) fatal(r.error().text());

    boost::asio::io_context ioc(1);

    // [manager: built here and its supervisor started]
    tui::tunnel::Manager manager(appDir, dataDir, tui::joinPath(dataDir, "tunnel-token"),
                                 tui::joinPath(tui::joinPath(appDir, "bin"), "cloudflared"));
    // Watches a newly installed connector and puts the previous one back when
    // the new one never connects; it hears the supervisor, so it comes first.
    tui::update::Probation probation(manager);
    if (auto r = probation.start(); !r) fatal(r.error().text());
    tui::update::setProbation(&probation);
    // Never joined: the process ends with _exit.
    std::thread(&tui::tunnel::Manager::supervise, &manager).detach();
    // Past this point the connector may be running: a fatal error asks it to
    // end, so that the next start of the service does not find a second one.
    auto fatalAfterStart = [&manager](const std::string& text) {
        manager.closeStop();
        manager.stopProcess();
        fatal(text);
    };

    // [autoUpdater: built from its settings file and its task started]
    auto autoUpdater = tui::update::newAutoUpdater(manager);
    if (auto r = autoUpdater->start(); !r) fatalAfterStart(r.error().text());

    const std::uint16_t port = tui::choosePort(std::getenv("BRIMVALE_TUNNEL_UI_PORT"));

    tui::http::Router router;
    // The page and the icon are bytes in memory: answered on the I/O thread,
    // never queued behind slow API work.
    router.handle("/", tui::http::handleIndex, 0, tui::http::RunOn::ioThread);
    router.handle("GET /icon.png", tui::http::handleIcon, 0, tui::http::RunOn::ioThread);
    // [route: /api/status]
    router.handle("/api/status", [&manager](const tui::http::Request& r, tui::http::Response& w) {
        manager.handleStatus(r, w);
    });

    // [loadPIN]
    auto pinLock = tui::lock::loadPIN(dataDir);
    if (!pinLock) fatalAfterStart(pinLock.error().text());

    // [route: /api/pin]
    router.handle(
        "/api/pin",
        [lock = pinLock->get()](const tui::http::Request& r, tui::http::Response& w) {
            lock->serveHTTP(r, w);
        },
        tui::lock::pinBodyLimit);
    // [route: /api/token, behind the guard]
    router.handle(
        "/api/token",
        (*pinLock)->guard([&manager](const tui::http::Request& r, tui::http::Response& w) {
            manager.handleToken(r, w);
        }),
        tui::tunnel::tokenBodyLimit);

    // [routes: /api/update-status, and /api/update-cloudflared behind the guard]
    router.handle("/api/update-status",
                  [&manager](const tui::http::Request& r, tui::http::Response& w) {
                      tui::update::handleUpdateStatus(manager, r, w);
                  });
    router.handle("/api/update-cloudflared",
                  (*pinLock)->guard([&manager](const tui::http::Request& r, tui::http::Response& w) {
                      tui::update::handleCloudflaredUpdate(manager, r, w);
                  }));
    // [route: /api/auto-update, behind the guard]
    router.handle(
        "/api/auto-update",
        (*pinLock)->guard([u = autoUpdater.get()](const tui::http::Request& r,
                                                   tui::http::Response& w) { u->serveHTTP(r, w); }),
        tui::update::autoSettingsBodyLimit);

    tui::http::WorkerPool pool(4, 256);
    tui::http::ServerOptions options;
    options.port = port;
    options.certFile = certFile;
    options.keyFile = keyFile;
    tui::http::Server server(ioc, router, pool, options);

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
            probation.end();
            autoUpdater->stop();
            manager.stopProcess();
            server.shutdown(std::chrono::seconds(5), [&] { ioc.stop(); });
        };
    signals.async_wait(onSignal);

    const std::string address = "0.0.0.0:" + std::to_string(port);
    tui::logLine("management UI listening on " + address);
    if (auto r = server.listen(); !r) fatalAfterStart(r.error().text());

    ioc.run();

    // Handlers still running on the pool, and the connector, are not waited
    // for: the process ends here.
    _exit(0);
}

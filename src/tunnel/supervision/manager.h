// The manager: the service's one record of the connector. It keeps the
// connector running while a token is saved (the supervisor), collects its
// output (last line, the last 100 lines, the edge connections), and lets the
// HTTP endpoints (status.h, token.h) and the updater stop and restart it.
//
// The connector's listener on 127.0.0.1:38084 is believed only once the
// socket that listens there is seen among the current run's child's
// descriptors (listener_owner.h): looked at once per run, when something
// first listens there (while the child holds the port, nobody else can take
// it). A listener that is not the child's is not believed for the rest of
// the run and raises `metrics-port-busy`, with one log line.
//
// Locking: `mu_` (reader-writer) guards the child handle, its start time, the
// last exit text, the last log line, the log ring, the edge map and the
// run's verdict on the listener. It is held
// only to copy or set those fields, never across a child's start or wait, a
// file, a pipe or the network, and no other lock is taken under it. The four
// paths never change and are read without it. The restart signal and the
// stop are one wake channel (base/wake_channel.h) with its own small mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/wake_channel.h"
#include "tunnel/connector/connector_options.h"
#include "tunnel/connector/edges.h"
#include "tunnel/connector/hints.h"
#include "tunnel/connector/version.h"
#include "tunnel/process/child_handle.h"
#include "tunnel/process/kill_timer.h"
#include "tunnel/process/log_ring.h"

namespace tui::tunnel {

using Clock = std::chrono::steady_clock;

// The supervisor's clock and waits. The defaults are the service's; tests
// shrink the waits instead of sleeping through them.
struct SupervisorTiming {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The first wait before a connector that ended is started again; each
    // further wait doubles while it is below 30 times this (1, 2, 4 ... 32 s).
    Clock::duration firstWait = std::chrono::seconds(1);
    // From SIGTERM to SIGKILL for a connector that does not end.
    Clock::duration killDelay = std::chrono::seconds(4);
};

// What the status endpoint shows, copied under the read lock.
struct Snapshot {
    bool processRunning = false;
    Clock::time_point startedAt{};
    std::string lastExit;
    std::string lastLog;
    std::vector<std::string> logs;      // oldest first
    std::vector<EdgeConnection> edges;  // by index, lowest first
    std::vector<Hint> hints;            // errors first
};

// The connector's arguments for a run: the nine of a plain run, with the
// owner's tunnel-level flags (tunnelFlags) before "run".
std::vector<std::string> connectorArgs(const std::string& tokenFile, const ConnectorOptions& o);

// What a watcher of the connector hears (the update probation, the history,
// the watchdog, the tunnel's health): a start of the connector (with its run
// number), an edge connection registered or lost during a run, the end of a
// run, a different token saved by the owner, and a run refusing its token
// (`token-invalid`, `tunnel-unauthorized`) or its arguments
// (`connector-arguments`, `post-quantum-http2`).
enum class RunEvent {
    started,
    connected,
    ended,
    tokenChanged,
    disconnected,
    tokenRefused,
    argumentsRefused
};
using RunObserver = std::function<void(RunEvent, std::uint64_t run)>;

class Manager {
  public:
    static constexpr std::size_t logLines = 100;

    Manager(std::string appDir, std::string dataDir, std::string tokenFile, std::string cloudflared,
            SupervisorTiming timing = {});
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    const std::string& appDir() const { return appDir_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& tokenFile() const { return tokenFile_; }
    const std::string& cloudflared() const { return cloudflared_; }

    // The supervisor task's body; returns once the stop channel is closed.
    void supervise();
    // Closes the stop channel (shutdown). Later calls change nothing.
    void closeStop();
    // True when the token file (links followed) exists and holds at least 40
    // bytes. Reads no content, takes no lock.
    bool configured() const;
    // SIGTERM to the current child now and SIGKILL 4 s later, unless it has
    // ended by then; nothing when there is no child. A child that is being
    // started gets the stop as soon as its start returns. Never blocks.
    void stopProcess();
    // Waits, up to `limit`, for a start in progress to end, so that a stop
    // asked for during it has reached the new child. For the end of the
    // process, after closeStop and stopProcess.
    void awaitStart(Clock::duration limit) const;
    // Stops the child now (as stopProcess) and has the supervisor start it
    // again at once: what every change of the connector's token, settings or
    // executable ends with.
    void restart();
    // The restart signal alone; a pending one absorbs further requests.
    void requestRestart();
    // Records a failed start: no child, and the cleaned text as last exit.
    void setExit(std::string_view text);
    // Stores one cleaned output line: last line, ring, edge map and, when the
    // whole line was recognised, its condition, together.
    void addLog(std::string_view line, const Recognised* seen = nullptr);
    Snapshot snapshot() const;

    // Added at start-up, before the supervisor runs; called outside every
    // lock of the manager, on the supervisor's and the capture threads.
    void addRunObserver(RunObserver fn) { observers_.push_back(std::move(fn)); }
    // Each whole line of standard error (where the connector logs; standard
    // output carries only its help), before it is cleaned, and the run it
    // came from (the published routes keep the connector's configuration
    // line).
    // Set once at start-up, before the supervisor runs; called on the
    // capture thread, outside every lock of the manager.
    using LineObserver = std::function<void(std::string_view line, std::uint64_t run)>;
    void setLineObserver(LineObserver fn) { lineObserver_ = std::move(fn); }
    // Connector starts so far.
    std::uint64_t runs() const;
    // Edge connections the current run's lines announce.
    std::size_t edgeCount() const;
    // The connections the current run can hold: 4, or fewer when it said so.
    std::int64_t offered() const;
    // The first error hint in force (its id), or empty.
    std::string firstError() const;
    // Whether the listener on the metrics port is the current run's own:
    // `unchecked` between runs and while nothing listens there yet.
    // Reads /proc (bounded) until a run's verdict is in, so only for worker
    // threads; then only copies it.
    enum class Listener { unchecked, ours, foreign };
    Listener listener();

    // Whether a run's lines showed an edge connection held now or within
    // `within` before now.
    bool connectedWithin(Clock::duration within) const;
    // A condition of the service's own (an undone change), shown with the
    // connector's hints until cleared; one per id.
    void setNotice(std::string id, WallTime since, Severity severity = Severity::warning);
    void clearNotice(std::string_view id);
    // The connector's version text, kept while its executable is the same
    // file (version.h); blocks up to 2 s when it must run the command.
    std::string version() const { return versions_.get(cloudflared_); }
    // The executable was replaced: the next version() runs the command.
    void forgetVersion() { versions_.forget(); }

    // Saves a checked token (one save at a time), then stops the connector
    // and asks the supervisor to start it afresh from the new token.
    std::expected<void, ReplaceError> saveToken(std::string_view token);

    // The owner's connector options (protocol, edge IP version, region,
    // post-quantum), read at each start of the connector.
    ConnectorOptions connectorOptions() const;
    // Sets them; true when they changed (the caller then restarts the
    // connector).
    bool setConnectorOptions(const ConnectorOptions& o);

    // The supervisor's clock (uptime, kill times); tests may set their own.
    Clock::time_point now() const { return timing_.now(); }

  private:
    enum class Event { stop, restart, elapsed };
    // Waits for the stop channel to close, a restart signal (taken), or, when
    // `wait` is given, for it to elapse.
    Event waitEvent(std::optional<Clock::duration> wait);
    bool stopClosed();
    // Applies a line to the edge map; mu_ must be held for writing.
    void updateEdgeConnections(std::string_view line);
    // One run of the connector: start, capture until it ends, record how.
    // False when the start failed (recorded with setExit); true without a
    // start once the stop channel is closed, and when refusedStart refused
    // it (the supervisor then waits as after a run, so a restart looks again
    // at once).
    bool runOnce();
    // Tightens what the start executes (app_files.h); true, with the hint,
    // the last exit text and one log line, when a file others may write
    // stays so.
    bool refusedStart();
    void notify(RunEvent event, std::uint64_t run) const;

    mutable std::shared_mutex mu_;
    const std::string appDir_;
    const std::string dataDir_;
    const std::string tokenFile_;
    const std::string cloudflared_;
    const SupervisorTiming timing_;
    std::shared_ptr<ChildHandle> cmd_;         // guarded by mu_
    Clock::time_point startedAt_{};            // guarded by mu_
    std::string lastExit_;                     // guarded by mu_
    std::string lastLog_;                      // guarded by mu_
    LogRing<logLines> logs_;                   // guarded by mu_
    EdgeMap edges_;                            // guarded by mu_
    HintBoard hints_;                          // guarded by mu_
    std::vector<Hint> notices_;                // guarded by mu_
    Clock::time_point lastLive_{};             // guarded by mu_: when an edge was last held
    bool everLive_ = false;                    // guarded by mu_
    ConnectorOptions options_;                 // guarded by mu_
    std::uint64_t runs_ = 0;                   // guarded by mu_
    std::int64_t offered_ = 4;                 // guarded by mu_
    Listener listener_ = Listener::unchecked;  // guarded by mu_; of run runs_
    std::vector<RunObserver> observers_;       // fixed before the supervisor starts
    LineObserver lineObserver_;                // fixed before the supervisor starts

    WakeChannel channel_;  // the restart signal (a wake) and the stop

    std::mutex tokenMu_;  // one token save at a time: they share the ".new" file
    KillTimer killTimer_;
    mutable VersionCache versions_;  // thread-safe on its own
};

}  // namespace tui::tunnel

#include "tunnel/supervision/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "tunnel/connector/listener_owner.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/connector/text.h"
#include "tunnel/process/app_files.h"
#include "tunnel/process/backoff.h"
#include "tunnel/process/capture.h"
#include "tunnel/process/child.h"
#include "tunnel/supervision/health.h"

namespace tui::tunnel {

namespace {

constexpr off_t minTokenFileSize = 40;

}  // namespace

std::vector<std::string> connectorArgs(const std::string& tokenFile, const ConnectorOptions& o) {
    std::vector<std::string> args = {"tunnel",         "--no-autoupdate", "--metrics",
                                     metricsAddress(), "--loglevel",      "info"};
    // Tunnel-level flags: before "run".
    for (auto& flag : tunnelFlags(o)) args.push_back(std::move(flag));
    for (const char* a : {"run", "--token-file"}) args.emplace_back(a);
    args.push_back(tokenFile);
    return args;
}

namespace {}  // namespace

Manager::Manager(std::string appDir, std::string dataDir, std::string tokenFile,
                 std::string cloudflared, SupervisorTiming timing)
    : appDir_(std::move(appDir)),
      dataDir_(std::move(dataDir)),
      tokenFile_(std::move(tokenFile)),
      cloudflared_(std::move(cloudflared)),
      timing_(std::move(timing)) {}

std::expected<void, ReplaceError> Manager::saveToken(std::string_view token) {
    const std::string content = std::string(token) + "\n";
    bool changed = true;
    {
        // Saves share the ".new" file, so one at a time.
        std::lock_guard lock(tokenMu_);
        auto before = readSmallFile(tokenFile_, content.size() + 1);
        changed = !before || *before != content;
        auto saved = replaceFile(tokenFile_, content);
        if (!saved) return saved;
    }
    restart();
    if (changed) notify(RunEvent::tokenChanged, 0);
    return {};
}

void Manager::notify(RunEvent event, std::uint64_t run) const {
    for (const auto& fn : observers_) fn(event, run);
}

bool Manager::configured() const {
    struct stat st {};
    return ::stat(tokenFile_.c_str(), &st) == 0 && st.st_size >= minTokenFileSize;
}

void Manager::closeStop() {
    channel_.stop();
}

bool Manager::stopClosed() {
    return channel_.stopped();
}

void Manager::restart() {
    stopProcess();
    requestRestart();
}

void Manager::requestRestart() {
    channel_.wake();
}

Manager::Event Manager::waitEvent(std::optional<Clock::duration> wait) {
    switch (wait ? channel_.waitFor(*wait) : channel_.wait()) {
        case WakeChannel::Event::stop:
            return Event::stop;
        case WakeChannel::Event::wake:
            return Event::restart;
        case WakeChannel::Event::elapsed:
            break;
    }
    return Event::elapsed;
}

void Manager::stopProcess() {
    std::shared_ptr<ChildHandle> handle;
    {
        std::shared_lock lock(mu_);
        handle = cmd_;
    }
    if (handle) handle->stop();
}

void Manager::awaitStart(Clock::duration limit) const {
    std::shared_ptr<ChildHandle> handle;
    {
        std::shared_lock lock(mu_);
        handle = cmd_;
    }
    if (handle) handle->awaitSettled(Clock::now() + limit);
}

void Manager::setExit(std::string_view text) {
    std::string cleaned = sanitizeMessage(text);
    std::unique_lock lock(mu_);
    cmd_.reset();
    lastExit_ = std::move(cleaned);
}

void Manager::addLog(std::string_view line, const Recognised* seen) {
    bool registered = false, lost = false;
    std::uint64_t run = 0;
    const auto wall = std::chrono::system_clock::now();
    {
        std::unique_lock lock(mu_);
        if (seen) hints_.seen(*seen, wall, now());
        if (auto protocol = runProtocol(line)) hints_.protocolSeen(*protocol);
        lastLog_ = line;
        logs_.push(std::string(line));
        // Only registration lines can add an edge; others pay no copy.
        const bool mayRegister =
            line.find("Registered tunnel connection") != std::string_view::npos;
        EdgeMap before;
        if (mayRegister) before = edges_;
        const std::size_t held = edges_.size();
        updateEdgeConnections(line);
        if (held > 0 || !edges_.empty()) {
            lastLive_ = now();
            everLive_ = true;
        }
        registered = mayRegister && edges_ != before;
        lost = edges_.size() < held;
        if (mayRegister && !edges_.empty()) hints_.edgeRegistered();
        if (auto offered = offeredConnections(line)) offered_ = *offered;
        run = runs_;
    }
    if (registered) notify(RunEvent::connected, run);
    if (lost) notify(RunEvent::disconnected, run);
    if (seen && seen->rule) {
        const std::string_view id = seen->rule->id;
        if (id == "token-invalid" || id == "tunnel-unauthorized")
            notify(RunEvent::tokenRefused, run);
        else if (id == "connector-arguments" || id == "post-quantum-http2")
            notify(RunEvent::argumentsRefused, run);
    }
}

bool Manager::connectedWithin(Clock::duration within) const {
    std::shared_lock lock(mu_);
    return !edges_.empty() || (everLive_ && now() - lastLive_ <= within);
}

void Manager::setNotice(std::string id, WallTime since, Severity severity) {
    Hint h;
    h.id = std::move(id);
    h.severity = severity;
    h.since = since;
    h.count = 1;
    std::unique_lock lock(mu_);
    std::erase_if(notices_, [&](const Hint& n) { return n.id == h.id; });
    notices_.push_back(std::move(h));
}

void Manager::clearNotice(std::string_view id) {
    std::unique_lock lock(mu_);
    std::erase_if(notices_, [&](const Hint& n) { return n.id == id; });
}
std::size_t Manager::edgeCount() const {
    std::shared_lock lock(mu_);
    return edges_.size();
}

std::int64_t Manager::offered() const {
    std::shared_lock lock(mu_);
    return offered_;
}

std::string Manager::firstError() const {
    std::shared_lock lock(mu_);
    for (const auto& h : hints_.active(now()))
        if (h.severity == Severity::error) return h.id;
    return {};
}

std::uint64_t Manager::runs() const {
    std::shared_lock lock(mu_);
    return runs_;
}

void Manager::updateEdgeConnections(std::string_view line) {
    applyEdgeLine(edges_, line);
}

Snapshot Manager::snapshot() const {
    Snapshot s;
    std::shared_lock lock(mu_);
    s.processRunning = cmd_ && cmd_->started();
    s.startedAt = startedAt_;
    s.lastExit = lastExit_;
    s.lastLog = lastLog_;
    s.logs = logs_.lines();
    s.edges.reserve(edges_.size());
    for (const auto& [index, edge] : edges_) s.edges.push_back(edge);
    s.hints = hints_.active(now());
    for (const Hint& notice : notices_) {
        // After the hints of its severity and before the milder ones.
        auto at = std::find_if(s.hints.begin(), s.hints.end(), [&](const Hint& h) {
            return static_cast<int>(h.severity) > static_cast<int>(notice.severity);
        });
        s.hints.insert(at, notice);
    }
    return s;
}

Manager::Listener Manager::listener() {
    std::shared_ptr<ChildHandle> handle;
    std::uint64_t run = 0;
    {
        std::shared_lock lock(mu_);
        // Between runs nothing is believed: whoever listens then is not ours.
        if (!cmd_) return Listener::unchecked;
        if (listener_ != Listener::unchecked) return listener_;
        handle = cmd_;
        run = runs_;
    }
    auto child = handle ? handle->child() : nullptr;
    const pid_t pid = child ? child->pid() : -1;
    if (pid <= 0) return Listener::unchecked;
    const ListenerOwner owner = listenerOwner(pid, metricsPort);
    // Reaped meanwhile: the number may have been another process's.
    if (owner == ListenerOwner::none || child->pid() != pid) return Listener::unchecked;
    const std::string holder = owner == ListenerOwner::foreign ? portHolder(metricsPort) : "";
    const auto wall = std::chrono::system_clock::now();
    Listener verdict = owner == ListenerOwner::ours ? Listener::ours : Listener::foreign;
    {
        std::unique_lock lock(mu_);
        if (runs_ != run || cmd_ != handle) return Listener::unchecked;
        // Two first looks at once agree; the first to get here decides.
        if (listener_ != Listener::unchecked) return listener_;
        listener_ = verdict;
        if (verdict == Listener::foreign) hints_.listenerForeign(holder, wall, now());
    }
    if (verdict == Listener::foreign)
        logLine("The listener on " + metricsAddress() + " is not the connector's" +
                (holder.empty() ? "" : " (" + holder + ")") +
                ": its connections, configuration and counters are not used");
    return verdict;
}

ConnectorOptions Manager::connectorOptions() const {
    std::shared_lock lock(mu_);
    return options_;
}

bool Manager::setConnectorOptions(const ConnectorOptions& o) {
    std::unique_lock lock(mu_);
    if (options_ == o) return false;
    options_ = o;
    return true;
}

void Manager::supervise() {
    Clock::duration wait = timing_.firstWait;
    for (;;) {
        if (stopClosed()) return;
        if (!configured()) {
            // A restart here only makes us look at the token file again; the
            // wait is kept.
            if (waitEvent(std::nullopt) == Event::stop) return;
            continue;
        }
        if (!runOnce()) {
            // A failed start is retried after the same wait, which watches
            // neither channel.
            std::this_thread::sleep_for(wait);
            continue;
        }
        switch (waitEvent(wait)) {
            case Event::stop:
                return;
            case Event::restart:
                wait = timing_.firstWait;
                break;
            case Event::elapsed:
                wait = nextWait(wait, timing_.firstWait);
                break;
        }
    }
}

bool Manager::refusedStart() {
    const AppFiles files = tightenAppFiles(cloudflared_, ::geteuid());
    if (auto said = tightenedLine(files)) logLine(*said);
    if (files.unsafe.empty()) return false;
    const std::string line = refusedLine(files);
    const auto wall = std::chrono::system_clock::now();
    bool told = false;
    {
        std::unique_lock lock(mu_);
        hints_.startRefused(files.unsafe + " (" + files.unsafeWhy + ")", wall, now());
        told = lastExit_ == line;
        lastExit_ = line;
    }
    // Said once, not at every look again.
    if (!told) logLine(line);
    return true;
}

bool Manager::runOnce() {
    if (refusedStart()) return true;
    auto out = makePipe();
    if (!out) {
        setExit(out.error().text());
        return false;
    }
    auto err = makePipe();
    if (!err) {
        setExit(err.error().text());
        return false;
    }

    auto handle = std::make_shared<ChildHandle>([this](std::shared_ptr<const ChildRef> child) {
        killTimer_.schedule(Clock::now() + timing_.killDelay, std::move(child));
    });
    std::uint64_t run = 0;
    ConnectorOptions options;
    {
        std::unique_lock lock(mu_);
        options = options_;
        cmd_ = handle;
        hints_.startAllowed();
        startedAt_ = now();
        lastExit_.clear();
        if (!edges_.empty()) lastLive_ = now();
        edges_.clear();
        offered_ = haConnections;
        listener_ = Listener::unchecked;
        run = ++runs_;
    }
    // A shutdown whose stop came before the handle was published found
    // nothing to stop; no child may start after it. (Its stop channel was
    // closed before that stop looked, so this test sees it.)
    if (stopClosed()) {
        handle->settle(nullptr);
        std::unique_lock lock(mu_);
        cmd_.reset();
        return true;
    }

    auto child = Child::spawn(cloudflared_, connectorArgs(tokenFile_, options), out->write.get(),
                              err->write.get());
    // Only the child may hold the write ends, or the streams never end.
    out->write.reset();
    err->write.reset();
    if (!child) {
        handle->settle(nullptr);
        setExit(child.error().text());
        return false;
    }
    handle->settle(child->ref());
    notify(RunEvent::started, run);

    // The help that follows "Incorrect Usage." (about 100 lines on standard
    // output) would push every telling line out of the ring at each
    // restart: the usage line stays, the rest of that run's help is counted.
    bool inHelp = false;
    std::size_t helpLeftOut = 0;
    capture(std::move(out->read), std::move(err->read), child->exitFd(),
            [&](std::string_view raw, OutputStream from) {
                if (lineObserver_ && from == OutputStream::err) lineObserver_(raw, run);
                if (inHelp && from == OutputStream::out) {
                    ++helpLeftOut;
                    return;
                }
                // The whole line, before the cut, so no condition is missed.
                auto seen = recognise(raw);
                if (from == OutputStream::out && raw.starts_with("Incorrect Usage.")) inHelp = true;
                std::string line = sanitizeMessage(raw);
                addLog(line, seen ? &*seen : nullptr);
                logLine(line);
            });
    if (helpLeftOut > 0) {
        std::string note = "(";
        note += std::to_string(helpLeftOut);
        note += " lines of cloudflared's help left out)";
        addLog(note);
        logLine(note);
    }
    auto status = child->wait();
    std::string how = status ? exitText(*status) : status.error().text();

    std::string cleaned = sanitizeMessage(how);
    const auto wall = std::chrono::system_clock::now();
    {
        std::unique_lock lock(mu_);
        hints_.runEnded(status ? *status : -1, cleaned, now() - startedAt_, handle->stopAsked(),
                        wall, now());
        cmd_.reset();
        if (!cleaned.empty()) lastExit_ = std::move(cleaned);
    }
    notify(RunEvent::ended, run);
    return true;
}

}  // namespace tui::tunnel

#include "tunnel/manager.h"

#include <sys/stat.h>

#include <thread>

#include "base/log.h"
#include "tunnel/backoff.h"
#include "tunnel/capture.h"
#include "tunnel/child.h"
#include "tunnel/metrics.h"
#include "tunnel/text.h"

namespace tui::tunnel {

namespace {

constexpr off_t minTokenFileSize = 40;

std::vector<std::string> connectorArgs(const std::string& tokenFile) {
    return {"tunnel",     "--no-autoupdate",
            "--metrics",  std::string(metricsHost) + ":" + std::to_string(metricsPort),
            "--loglevel", "info",
            "run",        "--token-file",
            tokenFile};
}

}  // namespace

Manager::Manager(std::string appDir, std::string dataDir, std::string tokenFile,
                 std::string cloudflared, SupervisorTiming timing)
    : appDir_(std::move(appDir)),
      dataDir_(std::move(dataDir)),
      tokenFile_(std::move(tokenFile)),
      cloudflared_(std::move(cloudflared)),
      timing_(std::move(timing)) {}

std::expected<void, ReplaceError> Manager::saveToken(std::string_view token) {
    {
        // Saves share the ".new" file, so one at a time.
        std::lock_guard lock(tokenMu_);
        auto saved = replaceFile(tokenFile_, std::string(token) + "\n");
        if (!saved) return saved;
    }
    stopProcess();
    requestRestart();
    if (observer_) observer_(RunEvent::tokenSaved, 0);
    return {};
}

bool Manager::configured() const {
    struct stat st {};
    return ::stat(tokenFile_.c_str(), &st) == 0 && st.st_size >= minTokenFileSize;
}

void Manager::closeStop() {
    {
        std::lock_guard lock(chMu_);
        stopClosed_ = true;
    }
    chCv_.notify_all();
}

bool Manager::stopClosed() {
    std::lock_guard lock(chMu_);
    return stopClosed_;
}

void Manager::requestRestart() {
    {
        std::lock_guard lock(chMu_);
        restartPending_ = true;
    }
    chCv_.notify_all();
}

Manager::Event Manager::waitEvent(std::optional<Clock::duration> wait) {
    std::unique_lock lock(chMu_);
    auto ready = [&] { return stopClosed_ || restartPending_; };
    bool woke = true;
    if (wait) {
        woke = chCv_.wait_for(lock, *wait, ready);
    } else {
        chCv_.wait(lock, ready);
    }
    if (!woke) return Event::elapsed;
    if (stopClosed_) return Event::stop;
    restartPending_ = false;
    return Event::restart;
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

void Manager::addLog(std::string_view line) {
    bool registered = false;
    std::uint64_t run = 0;
    {
        std::unique_lock lock(mu_);
        lastLog_ = line;
        logs_.push(std::string(line));
        // Only registration lines can add an edge; others pay no copy.
        const bool mayRegister =
            line.find("Registered tunnel connection") != std::string_view::npos;
        EdgeMap before;
        if (mayRegister) before = edges_;
        updateEdgeConnections(line);
        if (!edges_.empty()) lastEdgeSeen_ = now();
        registered = mayRegister && edges_ != before;
        run = runs_;
    }
    if (registered && observer_) observer_(RunEvent::connected, run);
}

std::uint64_t Manager::runs() const {
    std::shared_lock lock(mu_);
    return runs_;
}

bool Manager::connectedWithin(Clock::duration window) const {
    std::shared_lock lock(mu_);
    if (!edges_.empty() && cmd_) return true;
    return lastEdgeSeen_ && now() - *lastEdgeSeen_ <= window;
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
    return s;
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

bool Manager::runOnce() {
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
    {
        std::unique_lock lock(mu_);
        cmd_ = handle;
        startedAt_ = now();
        lastExit_.clear();
        if (!edges_.empty()) lastEdgeSeen_ = startedAt_;
        edges_.clear();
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

    auto child =
        Child::spawn(cloudflared_, connectorArgs(tokenFile_), out->write.get(), err->write.get());
    // Only the child may hold the write ends, or the streams never end.
    out->write.reset();
    err->write.reset();
    if (!child) {
        handle->settle(nullptr);
        setExit(child.error().text());
        return false;
    }
    handle->settle(child->ref());
    if (observer_) observer_(RunEvent::started, run);

    capture(std::move(out->read), std::move(err->read), child->exitFd(),
            [this, run](std::string_view raw) {
                if (lineObserver_) lineObserver_(raw, run);
                std::string line = sanitizeMessage(raw);
                addLog(line);
                logLine(line);
            });
    auto status = child->wait();
    std::string how = status ? exitText(*status) : status.error().text();

    std::string cleaned = sanitizeMessage(how);
    std::unique_lock lock(mu_);
    cmd_.reset();
    if (!edges_.empty()) lastEdgeSeen_ = now();
    if (!cleaned.empty()) lastExit_ = std::move(cleaned);
    return true;
}

}  // namespace tui::tunnel

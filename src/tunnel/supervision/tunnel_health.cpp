/*
 * Turns run events, listener counts and elapsed time into one health state, and keeps a history
 * file of the states that last. These inputs lead to evaluate(), which gathers the facts, asks
 * healthOf() and gives the answer to HealthChanges. The thread in loop() collects a change from
 * there once it is due and passes it to append(). The file's bookkeeping (tornTail_, lines_,
 * writeFailed_) has no lock: start() uses it before the thread exists, and stop() joins the thread
 * before it writes its own line.
 */
#include "tunnel/supervision/tunnel_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/log.h"

namespace tui::tunnel {

namespace {

Expected<void> appendLine(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail("open " + path + ": " + std::strerror(errno));
    // A file made by hand with looser rights gets ours.
    ::fchmod(fd.get(), 0600);
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write " + path + ": " + std::strerror(errno));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fdatasync(fd.get()) != 0) return fail("sync " + path + ": " + std::strerror(errno));
    return {};
}

}  // namespace

void HealthChanges::observe(Health h, std::string cause, std::int64_t connections, WallPoint wall,
                            Clock::time_point steady) {
    // The same state again leaves `since` and the start of the hold alone, so frequent evaluations
    // cannot put off the write. Without observed_, a first state equal to the default `inactive`
    // would land here and never be written.
    if (observed_ && h == now_.state) {
        now_.cause = std::move(cause);
    } else if (written_ && h == written_->state) {
        // Back before the change was written: it never happened.
        unwrittenAt_.reset();
        // The copy brings back the old `since`: with healthy written, down seen at 100 s and
        // healthy again at 104 s, the state still counts from its first beginning and nothing is
        // due.
        now_ = *written_;
        now_.cause = std::move(cause);
    } else {
        // Each different state starts the hold anew: down at 100 s and then connecting at 104 s
        // leave only connecting to write, due at 114 s with a 10 s hold.
        now_ = HealthNow{h, wall, std::move(cause), connections};
        unwrittenAt_ = steady;
    }
    now_.connections = connections;
    observed_ = true;
}

std::optional<Clock::time_point> HealthChanges::due() const {
    if (!unwrittenAt_) return std::nullopt;
    return *unwrittenAt_ + hold_;
}

std::optional<HistoryRecord> HealthChanges::take(Clock::time_point steady) {
    if (!unwrittenAt_ || steady < *unwrittenAt_ + hold_) return std::nullopt;
    unwrittenAt_.reset();
    written_ = now_;
    return HistoryRecord{now_.since, HistoryRecord::Kind::state, now_.state, now_.cause};
}

// timing_ is declared before changes_, so the hold is read from the filled member. The observer
// captures `this`: the manager must send no run event once this object is gone.
TunnelHealth::TunnelHealth(Manager& m, std::string historyPath, HealthTiming timing)
    : m_(m), path_(std::move(historyPath)), timing_(std::move(timing)), changes_(timing_.hold) {
    m_.addRunObserver([this](RunEvent e, std::uint64_t run) { onRun(e, run); });
}

TunnelHealth::~TunnelHealth() {
    stop();
}

Expected<void> TunnelHealth::start() {
    const WallPoint wall = timing_.wall();
    if (auto text = readSmallFile(path_, maxHistoryBytes)) {
        tornTail_ = !text->empty() && text->back() != '\n';
        lines_ = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
        auto records = parseHistory(*text);
        const bool tooOld =
            !records.empty() && records.front().at < wall - std::chrono::days(historyDays);
        if (lines_ > maxHistoryLines || tooOld) {
            std::string kept;
            records = compacted(std::move(records), wall);
            for (const auto& r : records) kept += historyLine(r);
            // If the rewrite fails, lines_ and tornTail_ keep what was found in the file as read,
            // and a count over the limit makes the next append() try again.
            if (auto done = replaceFile(path_, kept); !done) {
                logLine("history: rewrite " + path_ + ": " + done.error().error.text());
            } else {
                lines_ = records.size();
                tornTail_ = false;
            }
        }
        std::unique_lock lock(recordsMu_);
        records_ = std::move(records);
    } else if (text.error().sysErrno() != ENOENT) {
        logLine("history: read " + path_ + ": " + text.error().text());
    }
    append(HistoryRecord{wall, HistoryRecord::Kind::start, Health::down, ""});
    {
        std::lock_guard lock(mu_);
        started_ = true;
    }
    evaluate();
    return thread_.start("start the tunnel's history", "health",
                         [this](WakeChannel& channel) { loop(channel); });
}

void TunnelHealth::stop() {
    {
        std::lock_guard lock(mu_);
        if (!started_ || stopped_) return;
        stopped_ = true;
    }
    thread_.join();
    append(HistoryRecord{timing_.wall(), HistoryRecord::Kind::stop, Health::down, ""});
}

void TunnelHealth::onRun(RunEvent event, std::uint64_t) {
    {
        std::lock_guard lock(mu_);
        switch (event) {
            case RunEvent::started:
                running_ = true;
                held_ = false;
                runStart_ = Clock::now();
                connections_ = 0;
                break;
            case RunEvent::ended:
                running_ = false;
                connections_ = 0;
                break;
            case RunEvent::connected:
            case RunEvent::disconnected:
            case RunEvent::tokenChanged:
                break;
            case RunEvent::tokenRefused:
            case RunEvent::argumentsRefused:
                return;  // the hint that comes with it is read at the next change
        }
    }
    if (event == RunEvent::connected || event == RunEvent::disconnected) {
        // The lines announce each edge: their count stands until the next read.
        const auto edges = static_cast<std::int64_t>(m_.edgeCount());
        std::lock_guard lock(mu_);
        connections_ = edges;
        // Stays set when the count falls back to 0, so that healthOf() is told whether this run
        // ever had a connection.
        if (edges > 0) held_ = true;
    }
    evaluate();
}

void TunnelHealth::connectionsRead(std::int64_t connections) {
    {
        std::lock_guard lock(mu_);
        // A read can finish after its run has ended; its count would then replace the 0 that the
        // end has set.
        if (!running_) return;
        connections_ = connections;
        if (connections > 0) held_ = true;
    }
    evaluate();
}

void TunnelHealth::evaluate() {
    // The manager's answers first: its lock is never taken under ours.
    const bool configured = m_.configured();
    const std::int64_t offered = m_.offered();
    std::string cause = m_.firstError();
    const WallPoint wall = timing_.wall();
    std::optional<HealthNow> changed;
    std::unique_lock lock(mu_);
    // Read under the lock, so that a runStart_ set while this thread waited for it does not lie in
    // the future.
    const auto steady = Clock::now();
    const Health h = healthOf(
        HealthFacts{configured, running_, held_, steady - runStart_, connections_, offered});
    // The extra millisecond puts the recheck past the limit instead of on it: with 30 s allowed
    // and a run begun at 100 s, it comes at 130.001 s.
    recheck_ = h == Health::connecting
                   ? std::optional(runStart_ + connectingFor + std::chrono::milliseconds(1))
                   : std::nullopt;
    if (h == Health::healthy) cause.clear();
    const Health before = changes_.now().state;
    // Before the first observation now() is only the default `inactive`, so comparing states alone
    // would hide a first inactive state from the observers.
    const bool first = !observedOnce_;
    changes_.observe(h, std::move(cause), connections_, wall, steady);
    observedOnce_ = true;
    if (first || before != h) changed = changes_.now();
    // Released before the observers run, as one that calls current() would lock mu_ again. The
    // wake lets the thread work out its sleep from the new due times.
    lock.unlock();
    thread_.wake();
    if (changed)
        for (const auto& fn : observers_) fn(*changed);
}

TunnelHealth::Now TunnelHealth::current() {
    evaluate();
    std::lock_guard lock(mu_);
    return changes_.now();
}

void TunnelHealth::withRecords(
    const std::function<void(const std::vector<HistoryRecord>&)>& fn) const {
    std::shared_lock lock(recordsMu_);
    fn(records_);
}

void TunnelHealth::append(const HistoryRecord& r) {
    std::string text = historyLine(r);
    // A torn last line gets its end, so that it stays a line of its own.
    if (tornTail_) text = "\n" + text;
    if (auto done = appendLine(path_, text); !done) {
        // Only the first of a row of failures is logged; a write that succeeds clears the flag.
        if (!std::exchange(writeFailed_, true)) logLine("history: " + done.error().text());
        return;
    }
    tornTail_ = false;
    writeFailed_ = false;
    {
        std::unique_lock lock(recordsMu_);
        records_.push_back(r);
    }
    if (++lines_ <= maxHistoryLines) return;
    std::vector<HistoryRecord> kept;
    {
        // A shared lock is enough for the copy, and the file is then rewritten with no lock held.
        // records_ cannot change before the swap below, since this caller is the only writer.
        std::shared_lock lock(recordsMu_);
        kept = compacted(records_, timing_.wall());
    }
    std::string all;
    for (const auto& rec : kept) all += historyLine(rec);
    if (auto done = replaceFile(path_, all); !done) {
        logLine("history: rewrite " + path_ + ": " + done.error().error.text());
        return;
    }
    lines_ = kept.size();
    std::unique_lock lock(recordsMu_);
    records_ = std::move(kept);
}

void TunnelHealth::loop(WakeChannel& channel) {
    auto nextBeat = Clock::now() + timing_.heartbeat;
    for (;;) {
        auto due = nextBeat;
        {
            std::lock_guard lock(mu_);
            if (auto change = changes_.due()) due = std::min(due, *change);
            if (recheck_) due = std::min(due, *recheck_);
        }
        if (channel.waitUntil(due) == WakeChannel::Event::stop) return;
        const auto steady = Clock::now();
        bool recheck = false;
        std::optional<HistoryRecord> write;
        {
            std::lock_guard lock(mu_);
            // The recheck goes before a change due at the same moment, because it may replace that
            // state. If it does not, the change is still due and the next wait ends at once.
            if (recheck_ && steady >= *recheck_) {
                recheck_.reset();
                recheck = true;
            } else {
                write = changes_.take(steady);
            }
        }
        if (recheck) {
            evaluate();
            continue;
        }
        if (!write && steady >= nextBeat) {
            // Counted from the planned time, not from now, so that late wake-ups do not add up. A
            // beat that met a state change is still due on the next pass.
            nextBeat += timing_.heartbeat;
            write = HistoryRecord{timing_.wall(), HistoryRecord::Kind::alive, Health::down, ""};
        }
        if (write) append(*write);
    }
}

}  // namespace tui::tunnel

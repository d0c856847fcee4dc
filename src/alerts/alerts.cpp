#include "alerts/alerts.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <cerrno>
#include <system_error>

#include "alerts/send.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "http/replies.h"

namespace tui::alerts {

namespace json = boost::json;

namespace {

constexpr std::size_t maxFileBytes = 64 * 1024;
std::vector<std::uint64_t> tellingKeys(const AlertSettings& s) {
    std::vector<std::uint64_t> keys;
    for (const auto& t : s.targets)
        if (t.tells()) keys.push_back(t.key());
    return keys;
}

}  // namespace

Alerts::Alerts(const std::string& dataDir)
    : settingsPath_(joinPath(dataDir, alertSettingsFile)),
      queuePath_(joinPath(dataDir, alertQueueFile)) {}

Alerts::~Alerts() {
    stop();
}

Expected<void> Alerts::start() {
    if (auto text = readSmallFile(settingsPath_, maxFileBytes)) {
        auto s = alertSettingsFromFile(*text);
        if (s)
            settings_ = std::move(*s);
        else
            logLine("alerts: " + settingsPath_ + ": " + s.error().text() + "; alerts are off");
    } else if (text.error().sysErrno() != ENOENT) {
        logLine("alerts: " + text.error().text() + "; alerts are off");
    }
    rule_.setAfter(std::chrono::minutes(settings_.after));
    if (auto text = readSmallFile(queuePath_, maxFileBytes * 4)) {
        outbox_ = Outbox::decode(*text);
        queueDirty_ = outbox_.retain(tellingKeys(settings_));
    }
    {
        std::lock_guard lock(mu_);
        started_ = true;
    }
    try {
        thread_ = std::thread(&Alerts::loop, this);
        ::pthread_setname_np(thread_.native_handle(), "alerts");
    } catch (const std::system_error& e) {
        return fail(std::string("start alerts: ") + e.what());
    }
    return {};
}

void Alerts::stop() {
    {
        std::lock_guard lock(mu_);
        if (!started_ || quit_) return;
        quit_ = true;
    }
    cv_.notify_all();
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
}

void Alerts::observe(const tunnel::HealthNow& now) {
    std::lock_guard lock(mu_);
    seen(now);
}

void Alerts::seen(const tunnel::HealthNow& now) {
    const bool up = tunnel::isUp(now.state);
    const auto steady = Steady::now();
    if (up && !up_) upSince_ = steady;
    up_ = up;
    auto told = rule_.observe(Seen{now.state, now.cause, now.connections}, steady, now.since);
    for (const auto& m : told) enqueue(m);
    // A state change matters to the thread only when something may be told.
    if (settings_.enabled && !settings_.targets.empty()) {
        wake_ = true;
        cv_.notify_all();
    }
}

void Alerts::tell(EventKind event, std::string from, std::string to) {
    Message m;
    m.event = event;
    m.at = std::chrono::system_clock::now();
    m.from = std::move(from);
    m.to = std::move(to);
    std::lock_guard lock(mu_);
    enqueue(m);
    cv_.notify_all();
}

void Alerts::enqueue(const Message& m) {
    if (!settings_.enabled || !settings_.tellsEvent(m.event)) return;
    for (const auto& t : settings_.targets) {
        if (!t.tells()) continue;
        outbox_.add(t.key(), m);
        queueDirty_ = true;
        wake_ = true;
    }
}

const Target* Alerts::targetKeyed(std::uint64_t key) const {
    for (const auto& t : settings_.targets)
        if (t.key() == key) return &t;
    return nullptr;
}

void Alerts::record(std::uint64_t key, Expected<void> result) {
    Result& r = results_[key];
    const bool wasOk = r.ok || r.at == WallPoint{};
    r.at = std::chrono::system_clock::now();
    r.ok = result.has_value();
    r.error = result ? "" : result.error().text();
    // One line when a target stops getting through, not one per retry.
    if (!r.ok && wasOk) {
        const Target* t = targetKeyed(key);
        logLine("alerts: " + std::string(t ? targetKindName(t->kind) : "target") + ": " + r.error);
    }
}

void Alerts::writeQueue(const std::string& text) {
    if (text.empty()) {
        if (::unlink(queuePath_.c_str()) != 0 && errno != ENOENT)
            logLine(Error::fromErrno("alerts: remove " + queuePath_, errno).text());
        return;
    }
    if (auto r = replaceFile(queuePath_, text); !r) logLine("alerts: " + r.error().error.text());
}

void Alerts::loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
        if (auto due = rule_.due(); confirm_ && due && *due <= Steady::now()) {
            lock.unlock();
            const tunnel::HealthNow now = confirm_();
            lock.lock();
            seen(now);
        }
        const auto steady = Steady::now();
        const auto wall = std::chrono::system_clock::now();
        for (const auto& m : rule_.poll(steady, wall)) enqueue(m);
        if (outbox_.expire(wall)) queueDirty_ = true;

        // The work of this turn, copied out so that it runs without the lock.
        struct Job {
            std::uint64_t key;
            Target target;
            Request request;
            std::optional<Batch> batch;
        };
        std::vector<Job> jobs;
        std::optional<Steady::time_point> next;
        auto sooner = [&next](std::optional<Steady::time_point> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        if (settings_.enabled) {
            for (auto& b : outbox_.due(steady))
                if (const Target* t = targetKeyed(b.key))
                    jobs.push_back({b.key, *t, requestFor(*t, b, settings_.language), b});
            for (const auto& t : settings_.targets) {
                if (t.kind != TargetKind::heartbeat) continue;
                auto last = pinged_.find(t.key());
                auto at = nextPing(
                    up_, last == pinged_.end() ? std::nullopt : std::optional(last->second),
                    std::chrono::minutes(t.every), upSince_);
                if (at && *at <= steady)
                    jobs.push_back({t.key(), t, pingFor(t), std::nullopt});
                else
                    sooner(at);
            }
        }
        if (!jobs.empty() || queueDirty_) {
            // Sent before the queue is written: a message that gets through
            // at once never touches the disk, nor waits for its fsync.
            lock.unlock();
            std::vector<Expected<void>> results;
            for (const auto& job : jobs) results.push_back(send(job.target, job.request, cancel_));
            lock.lock();
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                const Job& job = jobs[i];
                // A target removed meanwhile leaves nothing behind.
                if (!targetKeyed(job.key)) continue;
                if (!job.batch) {
                    pinged_[job.key] = steady;
                } else if (results[i]) {
                    outbox_.sent(*job.batch, Steady::now());
                    queueDirty_ = true;
                } else {
                    outbox_.failed(job.key, Steady::now());
                }
                record(job.key, std::move(results[i]));
            }
            if (queueDirty_) {
                const std::string text = outbox_.encode();
                queueDirty_ = false;
                lock.unlock();
                writeQueue(text);
                lock.lock();
            }
            continue;
        }
        if (settings_.enabled && !settings_.targets.empty()) {
            sooner(rule_.due());
            sooner(outbox_.nextDue());
        }
        auto woken = [this] { return quit_ || wake_; };
        if (next)
            cv_.wait_until(lock, *next, woken);
        else
            cv_.wait(lock, woken);
        wake_ = false;
    }
}

json::object Alerts::reply() {
    json::object o = publicJson(settings_);
    auto& targets = o["targets"].as_array();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto r = results_.find(settings_.targets[i].key());
        json::value last = nullptr;
        if (r != results_.end()) {
            json::object l;
            l["result"] = r->second.ok ? "sent" : "failed";
            l["at"] = utcStamp(r->second.at);
            if (!r->second.ok) l["error"] = r->second.error;
            last = std::move(l);
        }
        targets[i].as_object()["last"] = std::move(last);
    }
    return o;
}

void handleAlerts(Alerts& a, const http::Request& r, http::Response& w) {
    if (r.method == "GET") {
        std::lock_guard lock(a.mu_);
        return http::writeJSON(w, 200, a.reply());
    }
    if (r.header("Content-Type") != std::optional<std::string_view>("application/json")) {
        w.status = 415;
        return;
    }
    std::lock_guard save(a.saveMu_);
    AlertSettings stored;
    {
        std::lock_guard lock(a.mu_);
        stored = a.settings_;
    }
    auto s = alertSettingsFromBody(r.body, stored);
    if (!s) return http::writeError(w, "Invalid alert settings: " + s.error().text(), 400);
    if (!replaceFile(a.settingsPath_, encodeAlertSettings(*s))) {
        ::unlink((a.settingsPath_ + ".new").c_str());
        return http::writeError(w, "Could not save alert settings", 500);
    }
    std::lock_guard lock(a.mu_);
    a.settings_ = std::move(*s);
    a.rule_.setAfter(std::chrono::minutes(a.settings_.after));
    if (a.outbox_.retain(tellingKeys(a.settings_))) a.queueDirty_ = true;
    std::erase_if(a.results_, [&a](const auto& e) { return !a.targetKeyed(e.first); });
    std::erase_if(a.pinged_, [&a](const auto& e) { return !a.targetKeyed(e.first); });
    a.wake_ = true;
    a.cv_.notify_all();
    http::writeJSON(w, 200, a.reply());
}

void handleAlertTest(Alerts& a, const http::Request& r, http::Response& w) {
    AlertSettings s;
    {
        std::lock_guard lock(a.mu_);
        s = a.settings_;
    }
    Message m;
    m.event = EventKind::test;
    m.at = std::chrono::system_clock::now();
    Cancel local;
    Cancel& cancel = r.cancel ? *r.cancel : local;
    json::array out;
    std::vector<std::pair<std::uint64_t, Expected<void>>> results;
    for (const auto& t : s.targets) {
        const Request req =
            t.tells() ? requestFor(t, Batch{t.key(), {m}, 0}, s.language) : pingFor(t);
        auto result = send(t, req, cancel);
        json::object o;
        o["type"] = targetKindName(t.kind);
        o["result"] = result ? "sent" : "failed";
        if (!result) o["error"] = result.error().text();
        out.emplace_back(std::move(o));
        results.emplace_back(t.key(), std::move(result));
    }
    {
        std::lock_guard lock(a.mu_);
        for (auto& [key, result] : results)
            if (a.targetKeyed(key)) a.record(key, std::move(result));
    }
    json::object reply;
    reply["targets"] = std::move(out);
    http::writeJSON(w, 200, reply);
}

}  // namespace tui::alerts

// The owner's alerts: the settings and their endpoints, the rule fed by the
// tunnel's changes of state, the queue on disk and the thread that sends.
//
// One thread, which sleeps until the next of: a count of the rule ending, a
// target's turn (its minute, its retry), a heartbeat's ping, a change of
// settings, a message to send, or the stop. Without settings (no
// alerts.json) or with alerts off it never wakes and writes nothing.
// `mu_` guards the fields below it; it is never held while sending or
// writing a file. Sending blocks the thread only: every send has its own
// 15 s deadline and the stop cancels it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "alerts/alert_settings.h"
#include "alerts/outbox.h"
#include "alerts/rule.h"
#include "base/cancel.h"
#include "base/error.h"
#include "http/message.h"
#include "tunnel/supervision/tunnel_health.h"

namespace tui::alerts {

inline constexpr const char* alertQueueFile = "alerts-queue.jsonl";

class Alerts {
  public:
    explicit Alerts(const std::string& dataDir);
    ~Alerts();
    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;

    // Reads the settings and the queue (a file that cannot be read is logged
    // and alerts stay off) and starts the thread.
    Expected<void> start();
    // Ends the thread, cancelling a send in progress. Later calls change
    // nothing.
    void stop();

    // TunnelHealth's change observer.
    void observe(const tunnel::HealthNow& now);
    // How the state is read again when a count ends, before it is told:
    // observers may be called from two threads at once, so the last call to
    // arrive is not always the latest state. Set before start().
    void confirmWith(std::function<tunnel::HealthNow()> current) { confirm_ = std::move(current); }
    // An update, a rollback or a restore: told at once.
    void tell(EventKind event, std::string from, std::string to);

  private:
    friend void handleAlerts(Alerts& a, const http::Request& r, http::Response& w);
    friend void handleAlertTest(Alerts& a, const http::Request& r, http::Response& w);

    struct Result {
        bool ok = false;
        WallPoint at{};
        std::string error;
    };
    void loop();
    // mu_ held.
    void seen(const tunnel::HealthNow& now);
    // mu_ held: queues a message for every target that tells it.
    void enqueue(const Message& m);
    void record(std::uint64_t key, Expected<void> result);
    boost::json::object reply();
    void writeQueue(const std::string& text);
    const Target* targetKeyed(std::uint64_t key) const;

    const std::string settingsPath_;
    const std::string queuePath_;
    std::function<tunnel::HealthNow()> confirm_;  // fixed before start()
    Cancel cancel_;
    std::mutex saveMu_;  // one settings change at a time; taken before mu_

    std::mutex mu_;  // guards the fields below
    std::condition_variable cv_;
    bool started_ = false;
    bool quit_ = false;
    bool wake_ = false;
    bool queueDirty_ = false;
    AlertSettings settings_;
    AlertRule rule_{std::chrono::minutes(3)};
    Outbox outbox_;
    std::map<std::uint64_t, Result> results_;  // by target key
    std::map<std::uint64_t, Steady::time_point> pinged_;
    bool up_ = false;
    Steady::time_point upSince_{};
    std::thread thread_;
};

// GET and PUT /api/alerts.
void handleAlerts(Alerts& a, const http::Request& r, http::Response& w);
// POST /api/alerts/test: one test message to every target now.
void handleAlertTest(Alerts& a, const http::Request& r, http::Response& w);

}  // namespace tui::alerts

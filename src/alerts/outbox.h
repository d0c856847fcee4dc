// The messages waiting for their targets, and when each target may be sent
// to next. At most `limit` messages wait in all (the oldest is dropped, and
// its target's next message says how many were), none older than `maxAge`.
// A target gets at most one message a minute: what comes in between is
// gathered into the next one. After a failed send its retry waits 30 s,
// doubling to an hour, until one gets through.
//
// Pure: the caller gives the times, sends, and keeps the file
// (`encode`/`decode`, one JSON object a line).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/message.h"
#include "alerts/rule.h"

namespace tui::alerts {

struct OutboxTiming {
    Steady::duration minute = std::chrono::minutes(1);
    Steady::duration firstRetry = std::chrono::seconds(30);
    Steady::duration lastRetry = std::chrono::hours(1);
    std::chrono::system_clock::duration maxAge = std::chrono::hours(24);
    std::size_t limit = 100;
};

// What one send to a target carries.
struct Batch {
    std::uint64_t key = 0;
    std::vector<Message> messages;  // oldest first
    std::int64_t dropped = 0;       // lost before these
};

class Outbox {
  public:
    explicit Outbox(OutboxTiming timing = {}) : timing_(timing) {}

    void add(std::uint64_t key, Message m);
    // Drops what is older than maxAge at `wall`; whether anything went.
    bool expire(WallPoint wall);
    // Drops what waits for targets not among `keys`; whether anything went.
    bool retain(const std::vector<std::uint64_t>& keys);
    bool empty() const { return queue_.empty() && dropped_.empty(); }

    // The earliest time a target with something to send may be sent to.
    std::optional<Steady::time_point> nextDue() const;
    // What a target that may be sent to at `steady` is to get, oldest first.
    std::vector<Batch> due(Steady::time_point steady) const;
    // The batch went out at `steady`: its messages leave the queue.
    void sent(const Batch& b, Steady::time_point steady);
    // It did not: the target waits for its retry.
    void failed(std::uint64_t key, Steady::time_point steady);

    std::string encode() const;
    // Lines that cannot be read are skipped.
    static Outbox decode(std::string_view text, OutboxTiming timing = {});

  private:
    struct Entry {
        std::uint64_t key;
        Message m;
    };
    struct Pace {
        Steady::time_point readyAt{};
        Steady::duration backoff{};
    };
    void drop(std::size_t at);

    OutboxTiming timing_;
    std::deque<Entry> queue_;                        // oldest first
    std::map<std::uint64_t, std::int64_t> dropped_;  // per target, not yet told
    std::map<std::uint64_t, Pace> pace_;
};

}  // namespace tui::alerts

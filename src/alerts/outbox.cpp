/*
 * Keeps messages in one queue shared by all targets, with a count of lost messages and a send time
 * for each target. A caller adds messages, sleeps until `nextDue`, takes the batches from `due`,
 * and reports each one with `sent` or `failed`, which set when that target's turn comes next.
 * `due` removes nothing, so a message stays queued, and in the encoded text, until its batch is
 * reported sent. `encode` and `decode` carry the queue and the counts across a restart, but not
 * the send times.
 */
#include "alerts/outbox.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdio>

#include "base/utc_time.h"
#include "http/json_in.h"
#include "http/json_out.h"

namespace tui::alerts {

namespace json = boost::json;

namespace {

// `decode` finds an event by comparing names over this list, so a kind left out of it would be
// written by `encode` and then skipped when read back.
constexpr EventKind allEvents[] = {EventKind::down,   EventKind::recovered, EventKind::degraded,
                                   EventKind::update, EventKind::rollback,  EventKind::restore,
                                   EventKind::test};

// Fixed width, which `keyFrom` requires: 255 becomes "00000000000000ff". The buffer holds 16
// digits and the terminator.
std::string keyText(std::uint64_t key) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
    return buf;
}

// Accepts just what `keyText` writes: 16 digits, lower case. At four bits each they fill the 64
// bits exactly, so the shift loses nothing.
std::optional<std::uint64_t> keyFrom(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t k = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        k = k << 4 | static_cast<std::uint64_t>(d);
    }
    return k;
}

// A missing field and one of another type both read as empty, so a line lacking an optional field
// still loads.
std::string stringOf(const json::object& o, std::string_view name) {
    auto it = o.find(name);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

std::int64_t intOf(const json::object& o, std::string_view name) {
    auto it = o.find(name);
    return it != o.end() && it->value().is_int64() ? it->value().get_int64() : 0;
}

}  // namespace

// Over the limit, the oldest message of any target goes, not necessarily one of `key`'s.
void Outbox::add(std::uint64_t key, Message m) {
    queue_.push_back(Entry{key, std::move(m)});
    while (queue_.size() > timing_.limit) drop(0);
}

// `at` must be a valid index. The count is raised first because the key is read from the entry
// about to be erased.
void Outbox::drop(std::size_t at) {
    ++dropped_[queue_[at].key];
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
}

// A message exactly `maxAge` old stays. The whole queue is checked, since a wall clock that was
// set back can leave a later entry with an earlier stamp.
bool Outbox::expire(WallPoint wall) {
    bool changed = false;
    for (std::size_t i = 0; i < queue_.size();) {
        if (queue_[i].m.at + timing_.maxAge < wall) {
            // Erasing moves the next entry into place `i`, so the index advances only when nothing
            // was dropped.
            drop(i);
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

bool Outbox::retain(const std::vector<std::uint64_t>& keys) {
    auto gone = [&keys](std::uint64_t k) {
        return std::find(keys.begin(), keys.end(), k) == keys.end();
    };
    // Send times are left out of the sum because they are not encoded: losing only those leaves
    // the saved text as it was.
    const std::size_t before = queue_.size() + dropped_.size();
    std::erase_if(queue_, [&](const Entry& e) { return gone(e.key); });
    std::erase_if(dropped_, [&](const auto& d) { return gone(d.first); });
    std::erase_if(pace_, [&](const auto& p) { return gone(p.first); });
    return queue_.size() + dropped_.size() != before;
}

// Only queued messages count; a target with nothing but a dropped count waits for its next
// message. A target without a send time gets the clock's zero point, which means at once.
std::optional<Steady::time_point> Outbox::nextDue() const {
    std::optional<Steady::time_point> at;
    auto consider = [&](std::uint64_t key) {
        auto p = pace_.find(key);
        const Steady::time_point t = p == pace_.end() ? Steady::time_point{} : p->second.readyAt;
        if (!at || t < *at) at = t;
    };
    for (const auto& e : queue_) consider(e.key);
    return at;
}

std::vector<Batch> Outbox::due(Steady::time_point steady) const {
    std::vector<Batch> out;
    for (const auto& e : queue_) {
        auto p = pace_.find(e.key);
        if (p != pace_.end() && steady < p->second.readyAt) continue;
        auto b =
            std::find_if(out.begin(), out.end(), [&e](const Batch& x) { return x.key == e.key; });
        if (b == out.end()) {
            auto d = dropped_.find(e.key);
            out.push_back(Batch{e.key, {}, d == dropped_.end() ? 0 : d->second});
            // `push_back` may move the batches, so the iterator is taken anew.
            b = out.end() - 1;
        }
        b->messages.push_back(e.m);
    }
    return out;
}

// Removes as many of the target's entries as the batch held, counted from the front, so those must
// still be its oldest. Messages added during the send lie behind them and stay.
void Outbox::sent(const Batch& b, Steady::time_point steady) {
    std::size_t left = b.messages.size();
    std::erase_if(queue_, [&](const Entry& e) {
        if (left == 0 || e.key != b.key) return false;
        --left;
        return true;
    });
    if (auto d = dropped_.find(b.key); d != dropped_.end()) {
        // Subtracted, not cleared, so losses during the send are still told: a batch that reported
        // 2 when the count is now 5 leaves 3.
        d->second -= b.dropped;
        if (d->second <= 0) dropped_.erase(d);
    }
    // The zero backoff makes the next failure start again at `firstRetry`.
    pace_[b.key] = Pace{steady + timing_.minute, {}};
}

// With the default timing the waits are 30 s, 60 s, 120 s and so on to 1920 s; the next doubling,
// 3840 s, is cut to 3600 s.
void Outbox::failed(std::uint64_t key, Steady::time_point steady) {
    Pace& p = pace_[key];
    p.backoff = p.backoff == Steady::duration{} ? timing_.firstRetry
                                                : std::min(p.backoff * 2, timing_.lastRetry);
    p.readyAt = steady + p.backoff;
}

std::string Outbox::encode() const {
    std::string out;
    for (const auto& [key, n] : dropped_) {
        json::object o;
        o["key"] = keyText(key);
        o["dropped"] = n;
        http::appendJson(out, o);
        out += '\n';
    }
    for (const auto& e : queue_) {
        json::object o;
        o["key"] = keyText(e.key);
        o["event"] = eventName(e.m.event);
        o["at"] = utcStamp(e.m.at);
        o["state"] = e.m.state;
        o["cause"] = e.m.cause;
        o["after"] = e.m.after;
        o["downSeconds"] = e.m.downSeconds;
        o["connections"] = e.m.connections;
        o["from"] = e.m.from;
        o["to"] = e.m.to;
        http::appendJson(out, o);
        out += '\n';
    }
    return out;
}

Outbox Outbox::decode(std::string_view text, OutboxTiming timing) {
    Outbox box(timing);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Without this check a last line with no newline would remove nothing, as `npos + 1` wraps
        // to 0, and the loop would not end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        auto v = http::parseJsonDocument(line);
        if (!v || !v->is_object()) continue;
        const json::object& o = v->get_object();
        auto key = keyFrom(stringOf(o, "key"));
        if (!key) continue;
        if (o.contains("dropped")) {
            // Adds up, so several lines for one target are summed.
            if (const auto n = intOf(o, "dropped"); n > 0) box.dropped_[*key] += n;
            continue;
        }
        Message m;
        const std::string event = stringOf(o, "event");
        auto kind = std::find_if(std::begin(allEvents), std::end(allEvents),
                                 [&event](EventKind e) { return eventName(e) == event; });
        auto at = parseUtcStamp(stringOf(o, "at"));
        if (kind == std::end(allEvents) || !at) continue;
        m.event = *kind;
        m.at = *at;
        m.state = stringOf(o, "state");
        m.cause = stringOf(o, "cause");
        m.after = intOf(o, "after");
        m.downSeconds = intOf(o, "downSeconds");
        m.connections = intOf(o, "connections");
        m.from = stringOf(o, "from");
        m.to = stringOf(o, "to");
        // Goes through `add`, so the limit holds for a long file too and the surplus is counted as
        // dropped.
        box.add(*key, std::move(m));
    }
    return box;
}

}  // namespace tui::alerts

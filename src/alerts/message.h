// One thing to tell the owner, and its words in Norwegian and English.
//
// The causes are the connector's hints (tunnel/hints.h) by id; their texts
// here are the ones the page shows for them. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "alerts/alert_settings.h"

namespace tui::alerts {

using WallPoint = std::chrono::system_clock::time_point;

struct Message {
    EventKind event = EventKind::down;
    WallPoint at{};
    std::string state;             // the tunnel's state then (health.h's names)
    std::string cause;             // a hint id, or empty
    std::int64_t after = 0;        // down, degraded: the minutes waited
    std::int64_t downSeconds = 0;  // recovered: how long it was down
    std::int64_t connections = 0;  // degraded: how many
    std::string from, to;          // update, rollback, restore: the versions

    bool operator==(const Message&) const = default;
};

// The message in `language` ("no" or "en"), one line.
std::string messageText(const Message& m, std::string_view language);
// The page's text for a hint, or empty for an id we have no words for.
std::string_view hintText(std::string_view id, std::string_view language);
// "1 h 5 min", "3 min", "45 s" (Norwegian "1 t 5 min").
std::string durationText(std::int64_t seconds, std::string_view language);
// The note for messages dropped from a full or old queue.
std::string droppedText(std::int64_t n, std::string_view language);
// An e-mail's subject for a message of kind `e`: the title and the event.
std::string subjectText(EventKind e, std::string_view language);
// The title receivers that have one show.
inline constexpr std::string_view messageTitle = "Cloudflare Tunnel";

}  // namespace tui::alerts

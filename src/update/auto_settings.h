// The owner's automatic-update choices: off, as soon as possible, or a fixed
// local time every day, week or month. This unit holds the record, the test of
// what may be stored, the exact bytes of the settings file and the time at
// which a scheduled check is next due.
//
// Pure: no state, no locks, no I/O. Local time is the platform's zone (TZ or
// /etc/localtime, through localtime_r and mktime); there are no zone rules of
// our own.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::update {

inline constexpr const char* autoSettingsFile = "auto-update.json";
// A PUT body is read up to this many bytes.
inline constexpr std::size_t autoSettingsBodyLimit = 4096;

struct AutoSettings {
    bool Enabled = false;
    std::string Schedule;  // "" (as soon as possible), "daily", "weekly" or "monthly"
    std::string At;        // "HH:MM" on the 24-hour clock; used only with a schedule
    std::int64_t Day = 0;  // weekly: 0 = Sunday … 6 = Saturday; monthly: 1 … 31

    bool operator==(const AutoSettings&) const = default;
};

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Whether the settings may be stored and used. Without a schedule anything
// goes (the other fields are kept unchecked).
bool valid(const AutoSettings& s);

// When the next scheduled check is due: the first local date from today on
// that the schedule takes, at `At`, strictly after `now`. Only for valid
// settings with a schedule. A time the clocks skip is moved one hour on
// (02:30 becomes 03:30 when 02:00 jumps to 03:00); a doubled time yields one
// of its two instants.
WallTime nextAfter(const AutoSettings& s, WallTime now);

// {"enabled":…,"schedule":…,"at":…,"day":…}, members in this order. Compact
// with no line break, it is the file; the endpoint sends it through writeJSON.
boost::json::object settingsJson(const AutoSettings& s);
std::string encodeSettingsFile(const AutoSettings& s);

// The settings in a file's text: exactly one JSON value with only white
// space around it. An error when unreadable or when `valid` refuses them.
Expected<AutoSettings> settingsFromFile(std::string_view text);
// The settings in a request body, read by the rules for request bodies (the
// first value, which must end within the bytes read). An error as above.
Expected<AutoSettings> settingsFromBody(std::string_view body);

}  // namespace tui::update

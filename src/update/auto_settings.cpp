#include "update/auto_settings.h"

#include <algorithm>
#include <ctime>

#include "http/json_in.h"
#include "http/json_out.h"

namespace tui::update {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HH:MM", 00:00 to 23:59, nothing before or after.
bool validAt(std::string_view at) {
    if (at.size() != 5 || at[2] != ':') return false;
    if (!isDigit(at[0]) || !isDigit(at[1]) || !isDigit(at[3]) || !isDigit(at[4])) return false;
    const int hour = (at[0] - '0') * 10 + (at[1] - '0');
    const int minute = (at[3] - '0') * 10 + (at[4] - '0');
    return hour <= 23 && minute <= 59;
}

// tm_year counts from 1900, tm_mon from 0.
int daysInMonth(int tmYear, int tmMon) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tmMon != 1) return days[tmMon];
    const int y = tmYear + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
}

// Whether the schedule takes the (normalized) local date `d`.
bool takesDate(const AutoSettings& s, const std::tm& d) {
    if (s.Schedule == "weekly") return d.tm_wday == s.Day;
    if (s.Schedule == "monthly")
        return d.tm_mday == std::min<std::int64_t>(s.Day, daysInMonth(d.tm_year, d.tm_mon));
    return true;
}

}  // namespace

bool valid(const AutoSettings& s) {
    if (s.Schedule.empty()) return true;
    if (!validAt(s.At)) return false;
    if (s.Schedule == "daily") return true;
    if (s.Schedule == "weekly") return s.Day >= 0 && s.Day <= 6;
    if (s.Schedule == "monthly") return s.Day >= 1 && s.Day <= 31;
    return false;
}

WallTime nextAfter(const AutoSettings& s, WallTime now) {
    const int hour = (s.At[0] - '0') * 10 + (s.At[1] - '0');
    const int minute = (s.At[3] - '0') * 10 + (s.At[4] - '0');
    const std::time_t nowT = WallClock::to_time_t(now);
    std::tm today{};
    localtime_r(&nowT, &today);

    // Two months of dates hold a match for every valid schedule (daily needs
    // 2, weekly 8, monthly 32); the rest is room for odd zone rules.
    for (int i = 0; i < 62; ++i) {
        // Noon of the date i days on: mktime normalizes the day of the month
        // and no change of clocks falls at noon.
        std::tm d{};
        d.tm_year = today.tm_year;
        d.tm_mon = today.tm_mon;
        d.tm_mday = today.tm_mday + i;
        d.tm_hour = 12;
        d.tm_isdst = -1;
        if (std::mktime(&d) == -1 || !takesDate(s, d)) continue;

        std::tm c{};
        c.tm_year = d.tm_year;
        c.tm_mon = d.tm_mon;
        c.tm_mday = d.tm_mday;
        c.tm_hour = hour;
        c.tm_min = minute;
        c.tm_isdst = -1;
        std::time_t t = std::mktime(&c);
        // A time inside the hour the clocks skip may come back one hour
        // early (read with the offset after the change); move it past the gap.
        if (c.tm_hour * 60 + c.tm_min < hour * 60 + minute) t += 3600;
        const WallTime candidate = WallClock::from_time_t(t);
        if (candidate > now) return candidate;
    }
    // Only broken zone data gets here; try again in a day rather than spin.
    return now + std::chrono::hours(24);
}

boost::json::object settingsJson(const AutoSettings& s) {
    boost::json::object o;
    o["enabled"] = s.Enabled;
    o["schedule"] = s.Schedule;
    o["at"] = s.At;
    o["day"] = s.Day;
    return o;
}

std::string encodeSettingsFile(const AutoSettings& s) {
    return http::toJson(settingsJson(s));
}

namespace {

using JsonReader = Expected<void> (*)(std::string_view, std::span<const http::JsonField>);

Expected<AutoSettings> readSettings(std::string_view text, JsonReader read) {
    AutoSettings s;
    const http::JsonField fields[] = {
        {"enabled", &s.Enabled}, {"schedule", &s.Schedule}, {"at", &s.At}, {"day", &s.Day}};
    if (auto r = read(text, std::span(fields)); !r) return std::unexpected(r.error());
    if (!valid(s)) return fail("invalid update schedule");
    return s;
}

}  // namespace

Expected<AutoSettings> settingsFromFile(std::string_view text) {
    return readSettings(text, http::readJsonDocument);
}

Expected<AutoSettings> settingsFromBody(std::string_view body) {
    return readSettings(body, http::readJsonBody);
}

}  // namespace tui::update

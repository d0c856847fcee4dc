/*
 * Turns system-clock times into UTC text and back through std::tm and the chrono calendar types.
 * Parsing checks the shape first, then the number ranges, then the calendar, and does its
 * arithmetic last.
 */
#include "base/utc_time.h"

#include <ctime>

namespace tui {

std::string utcStamp(WallClock::time_point t) {
    const std::time_t secs = WallClock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<WallClock::time_point> parseUtcStamp(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        return std::nullopt;
    // Gives -1 for a field with any non-digit, a sign included, so "1x" fails the range checks
    // below.
    auto num = [&](std::size_t at, std::size_t len) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2),
              minute = num(14, 2), second = num(17, 2);
    // Second 60 passes for a leap second: 23:59:60 becomes 00:00:00 of the next day.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 60 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Catches days past the month's end, such as 31 April, which the checks above let through.
    if (!ymd.ok()) return std::nullopt;
    return WallClock::time_point(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

}  // namespace tui

// Runs a test in a named time zone (TZ), and reads and writes local wall
// times in it. The previous TZ comes back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "update/auto_settings.h"

namespace tui::update::testing {

class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    std::optional<std::string> old_;
};

inline std::tm civil(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

// A local wall time that exists once (no change of clocks at it).
inline WallTime local(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm t = civil(year, month, day, hour, minute, second);
    return WallClock::from_time_t(::mktime(&t));
}

inline WallTime utc(int year, int month, int day, int hour, int minute) {
    std::tm t = civil(year, month, day, hour, minute, 0);
    return WallClock::from_time_t(::timegm(&t));
}

// "Sun 2025-03-30 03:30:00" in the current zone, with "+" when a fraction of a
// second follows.
inline std::string show(WallTime t) {
    const std::time_t s = WallClock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (t != WallClock::from_time_t(s)) out += "+";
    return out;
}

}  // namespace tui::update::testing

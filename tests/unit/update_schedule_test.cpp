// Automatic-update settings: what may be stored, the file's bytes and how it
// is read, and when a scheduled check is next due, in two zones that change
// their clocks on different dates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "update/auto_settings.h"
#include "zone_fixture.h"

namespace tui::update::testing {
namespace {

using namespace std::chrono_literals;

AutoSettings sched(std::string schedule, std::string at, std::int64_t day = 0) {
    return AutoSettings{true, std::move(schedule), std::move(at), day};
}

TEST(AutoSettings, Valid) {
    struct Case {
        AutoSettings s;
        bool ok;
    };
    const Case cases[] = {
        // Without a schedule nothing else is looked at.
        {{true, "", "any text", 99}, true},
        {{false, "", "", -5}, true},
        {{}, true},
        {sched("daily", "00:00"), true},
        {sched("daily", "23:59", 42), true},
        {sched("daily", "24:00"), false},
        {sched("daily", "7:30"), false},
        {sched("daily", "07:60"), false},
        {sched("daily", "07:30:00"), false},
        {sched("daily", "07:30 "), false},
        {sched("daily", " 7:30"), false},
        {sched("daily", "07.30"), false},
        {sched("daily", "0x:30"), false},
        {sched("daily", ""), false},
        {sched("weekly", "03:00", 0), true},
        {sched("weekly", "03:00", 6), true},
        {sched("weekly", "03:00", 7), false},
        {sched("weekly", "03:00", -1), false},
        {sched("monthly", "03:00", 1), true},
        {sched("monthly", "03:00", 31), true},
        {sched("monthly", "03:00", 0), false},
        {sched("monthly", "03:00", 32), false},
        {sched("Daily", "03:00"), false},
        {sched("WEEKLY", "03:00", 1), false},
        {sched("hourly", "03:00"), false},
        // The time is tested first, whatever the schedule.
        {sched("hourly", "3:00"), false},
        // Disabled settings with a schedule are checked all the same.
        {{false, "weekly", "03:00", 9}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid(c.s), c.ok) << c.s.Schedule << " " << c.s.At << " " << c.s.Day;
}

TEST(AutoSettings, FileBytes) {
    EXPECT_EQ(encodeSettingsFile({}), R"({"enabled":false,"schedule":"","at":"","day":0})");
    EXPECT_EQ(encodeSettingsFile(sched("monthly", "04:15", 31)),
              R"({"enabled":true,"schedule":"monthly","at":"04:15","day":31})");
    // Stored unchecked without a schedule, so escaped as all our output is.
    EXPECT_EQ(
        encodeSettingsFile({false, "", "<a&b>\"\n", -9223372036854775807 - 1}),
        R"({"enabled":false,"schedule":"","at":"\u003ca\u0026b\u003e\"\n","day":-9223372036854775808})");
}

TEST(AutoSettings, ReadFromFileAndBody) {
    const AutoSettings weekly = sched("weekly", "04:30", 1);
    struct Case {
        std::string text;
        bool fileOk;
        bool bodyOk;
        AutoSettings want;
    };
    const Case cases[] = {
        {R"({"enabled":true,"schedule":"weekly","at":"04:30","day":1})", true, true, weekly},
        {R"({"ENABLED":true,"Schedule":"weekly","AT":"04:30","dAY":1})", true, true, weekly},
        {" \n\t{\"enabled\":true,\"schedule\":\"weekly\",\"at\":\"04:30\",\"day\":1}\r\n ", true,
         true, weekly},
        {R"({"day":1,"at":"04:30","schedule":"weekly","enabled":true,"other":[1,2]})", true, true,
         weekly},
        {"{}", true, true, {}},
        {"null", true, true, {}},
        {R"({"enabled":null,"day":null})", true, true, {}},
        {R"({"enabled":true})", true, true, {true, "", "", 0}},
        // Only the first value of a body counts; a file holds exactly one.
        {R"({"enabled":true}{"enabled":false})", false, true, {true, "", "", 0}},
        {R"({"enabled":true} trailing)", false, true, {true, "", "", 0}},
        {R"({"day":"1"})", false, false, {}},
        {R"({"day":1.5})", false, false, {}},
        {R"({"day":1.0})", false, false, {}},
        {R"({"enabled":"true"})", false, false, {}},
        {R"({"enabled":1})", false, false, {}},
        {R"({"schedule":3})", false, false, {}},
        {R"({"schedule":"weekly","at":"03:00","day":7})", false, false, {}},
        {R"({"schedule":"Daily","at":"03:00"})", false, false, {}},
        {R"([{"enabled":true}])", false, false, {}},
        {R"("daily")", false, false, {}},
        {"", false, false, {}},
        {"  ", false, false, {}},
        {"{\"enabled\":true", false, false, {}},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0",
                     9),
         false,
         false,
         {}},
        {"\xef\xbb\xbf{}", false, false, {}},  // a byte-order mark is not white space
    };
    for (const auto& c : cases) {
        auto file = settingsFromFile(c.text);
        EXPECT_EQ(file.has_value(), c.fileOk) << "file: " << c.text;
        if (file && c.fileOk) {
            EXPECT_EQ(*file, c.want) << c.text;
        }
        auto body = settingsFromBody(c.text);
        EXPECT_EQ(body.has_value(), c.bodyOk) << "body: " << c.text;
        if (body && c.bodyOk) {
            EXPECT_EQ(*body, c.want) << c.text;
        }
    }
}

// Every zone below changes its clocks; the worked examples hold in each.
class NextAfter : public ::testing::TestWithParam<const char*> {
  protected:
    ZoneScope zone{GetParam()};
};

TEST_P(NextAfter, WorkedExamples) {
    struct Case {
        AutoSettings s;
        WallTime now;
        std::string want;
    };
    const Case cases[] = {
        {sched("daily", "03:00"), local(2025, 3, 4, 2, 59, 30), "Tue 2025-03-04 03:00:00"},
        {sched("daily", "03:00"), local(2025, 3, 4, 3, 0, 0), "Wed 2025-03-05 03:00:00"},
        {sched("daily", "03:00"), local(2025, 3, 4, 3, 0, 0) - 1ns, "Tue 2025-03-04 03:00:00"},
        {sched("daily", "03:00"), local(2025, 3, 4, 3, 0, 0) + 1ns, "Wed 2025-03-05 03:00:00"},
        // In New York 9 March 2025 is the spring-forward day; 03:00 exists.
        {sched("weekly", "03:00", 0), local(2025, 3, 5, 12, 0), "Sun 2025-03-09 03:00:00"},
        {sched("weekly", "03:00", 3), local(2025, 3, 5, 2, 0), "Wed 2025-03-05 03:00:00"},
        {sched("weekly", "03:00", 3), local(2025, 3, 5, 4, 0), "Wed 2025-03-12 03:00:00"},
        {sched("monthly", "04:15", 31), local(2025, 2, 10, 10, 0), "Fri 2025-02-28 04:15:00"},
        {sched("monthly", "04:15", 31), local(2025, 2, 28, 5, 0), "Mon 2025-03-31 04:15:00"},
        {sched("monthly", "04:15", 30), local(2024, 2, 29, 5, 0), "Sat 2024-03-30 04:15:00"},
        {sched("monthly", "04:15", 29), local(2025, 2, 1, 0, 0), "Fri 2025-02-28 04:15:00"},
        {sched("monthly", "04:15", 29), local(2024, 2, 1, 0, 0), "Thu 2024-02-29 04:15:00"},
        {sched("monthly", "04:15", 31), local(2025, 4, 30, 5, 0), "Sat 2025-05-31 04:15:00"},
        {sched("monthly", "00:00", 1), local(2025, 12, 31, 23, 59), "Thu 2026-01-01 00:00:00"},
        {sched("daily", "23:59"), local(2025, 12, 31, 23, 59), "Thu 2026-01-01 23:59:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(nextAfter(c.s, c.now)), c.want) << show(c.now);
}

INSTANTIATE_TEST_SUITE_P(Zones, NextAfter, ::testing::Values("Europe/Oslo", "America/New_York"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (auto& ch : n)
                                 if (ch == '/') ch = '_';
                             return n;
                         });

// The days the clocks change, in each zone.
struct Changes {
    const char* zone;
    int springMonth, springDay;  // 2025: clocks go forward one hour at 02:00
    int gapUtcOffset;            // hours to add to local standard time for UTC
    int autumnMonth, autumnDay;  // 2025: clocks go back one hour, into `doubled`
    const char* doubled;         // a local time that occurs twice that day
};

void PrintTo(const Changes& c, std::ostream* os) {
    *os << c.zone;
}

class ClockChange : public ::testing::TestWithParam<Changes> {
  protected:
    ZoneScope zone{GetParam().zone};
};

TEST_P(ClockChange, SkippedTimeMovesOneHourOn) {
    const auto& z = GetParam();
    char day[16];
    std::snprintf(day, sizeof day, "2025-%02d-%02d", z.springMonth, z.springDay);
    struct Case {
        AutoSettings s;
        WallTime now;
        std::string want;
    };
    const WallTime dayBefore = local(2025, z.springMonth, z.springDay - 1, 12, 0);
    const Case cases[] = {
        {sched("daily", "02:30"), dayBefore, "Sun " + std::string(day) + " 03:30:00"},
        {sched("daily", "02:00"), dayBefore, "Sun " + std::string(day) + " 03:00:00"},
        {sched("daily", "02:59"), dayBefore, "Sun " + std::string(day) + " 03:59:00"},
        {sched("weekly", "02:30", 0), dayBefore, "Sun " + std::string(day) + " 03:30:00"},
        {sched("monthly", "02:30", z.springDay), dayBefore,
         "Sun " + std::string(day) + " 03:30:00"},
        // After the gap the moved time is still ahead today.
        {sched("daily", "02:30"), local(2025, z.springMonth, z.springDay, 3, 15),
         "Sun " + std::string(day) + " 03:30:00"},
        {sched("daily", "01:59"), dayBefore, "Sun " + std::string(day) + " 01:59:00"},
        {sched("daily", "03:00"), dayBefore, "Sun " + std::string(day) + " 03:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(nextAfter(c.s, c.now)), c.want) << c.s.At << " " << c.s.Schedule;
    // 02:30 standard time is the instant the clock shows as 03:30.
    EXPECT_EQ(nextAfter(sched("daily", "02:30"), dayBefore),
              utc(2025, z.springMonth, z.springDay, 2 + z.gapUtcOffset, 30));
}

TEST_P(ClockChange, DoubledTimeIsOneOfItsTwoInstants) {
    const auto& z = GetParam();
    const auto s = sched("daily", z.doubled);
    const int hour = std::stoi(std::string(z.doubled, 2));
    // The two instants that read `doubled`: summer time first, one hour apart.
    const WallTime first = utc(2025, z.autumnMonth, z.autumnDay, hour + z.gapUtcOffset - 1, 30);
    const WallTime second = first + 1h;
    ASSERT_EQ(show(first).substr(15), std::string(z.doubled) + ":00");
    ASSERT_EQ(show(second).substr(15), std::string(z.doubled) + ":00");

    const WallTime got = nextAfter(s, local(2025, z.autumnMonth, z.autumnDay - 1, 12, 0));
    EXPECT_TRUE(got == first || got == second) << show(got);

    // Between the two the answer lies ahead: the second, or the next day's.
    const WallTime between = first + 10min;
    const WallTime later = nextAfter(s, between);
    EXPECT_GT(later, between);
    EXPECT_TRUE(later == second || show(later).substr(15) == std::string(z.doubled) + ":00")
        << show(later);
    EXPECT_LE(later - between, 25h);
    // After the second, the next day's.
    EXPECT_EQ(nextAfter(s, second), second + 24h);
}

INSTANTIATE_TEST_SUITE_P(Zones, ClockChange,
                         ::testing::Values(Changes{"Europe/Oslo", 3, 30, -1, 10, 26, "02:30"},
                                           Changes{"America/New_York", 3, 9, 5, 11, 2, "01:30"}),
                         [](const auto& info) {
                             std::string n = info.param.zone;
                             for (auto& ch : n)
                                 if (ch == '/') ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace tui::update::testing

// The automatic updater: its settings file at start, the settings endpoint,
// when checks run and what they log, the update lock, and the task's loop.
// The release check and the installation are stand-ins; the clock is moved
// by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "http/message.h"
#include "http/router.h"
#include "tunnel/supervision/manager.h"
#include "update/auto_updater.h"
#include "update/updater.h"
#include "zone_fixture.h"

namespace tui::update::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* invalidLine = "Invalid automatic update settings";
constexpr const char* unreadableLine = "Could not read automatic update settings";
const std::string defaultsJson = R"({"enabled":false,"schedule":"","at":"","day":0})";
const std::string dailyJson = R"({"enabled":true,"schedule":"daily","at":"03:00","day":0})";
const std::string asapJson = R"({"enabled":true,"schedule":"","at":"","day":0})";

// The messages of the log lines in `text`, without their time prefix.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
}

template <typename F>
std::vector<std::string> logOf(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return messages(::testing::internal::GetCapturedStderr());
}

UpdateInfo checked(std::string current, std::string latest, std::string error = "") {
    UpdateInfo info;
    info.CurrentVersion = std::move(current);
    info.LatestVersion = std::move(latest);
    info.UpdateAvailable = compareVersions(info.LatestVersion, info.CurrentVersion) > 0;
    if (!error.empty()) info.Error = Error(std::move(error));
    return info;
}

bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return done();
}

class AutoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/auto_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        manager = std::make_unique<tunnel::Manager>(dir, dir, dir + "/tunnel-token",
                                                    dir + "/cloudflared");
        owner = std::make_unique<Updater>(*manager, dir, dir);
    }
    void TearDown() override {
        updater.reset();
        fs::remove_all(dir);
    }

    // Builds the updater from the data directory, as a start does.
    std::vector<std::string> load() {
        AutoOptions o;
        o.now = [this] {
            std::lock_guard lock(mu);
            return clock;
        };
        o.steadyNow = [this] {
            std::lock_guard lock(mu);
            return steady;
        };
        o.checkLatest = [this] {
            if (duringWork) duringWork();
            std::lock_guard lock(mu);
            ++checks;
            return reply;
        };
        o.activateRelease = [this](const UpdateInfo& info) -> Expected<void> {
            if (duringWork) duringWork();
            std::lock_guard lock(mu);
            installed.push_back(info.LatestVersion);
            return installResult;
        };
        o.rejected = [this](std::string_view version) {
            std::lock_guard lock(mu);
            return version == rejectedVersion;
        };
        o.tick = tick;
        return logOf([&] { updater = newAutoUpdater(*owner, std::move(o)); });
    }

    http::Response serve(std::string method, std::string body = "",
                         std::string contentType = "application/json") {
        http::Request r;
        r.method = std::move(method);
        r.target = r.path = "/api/auto-update";
        if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
        r.body = std::move(body);
        // Routed as the service routes it: the router refuses other methods.
        http::Router router;
        router.handle(
            "/api/auto-update",
            [this](const http::Request& q, http::Response& w) { handleAutoUpdate(*updater, q, w); },
            http::RouteOptions().only("GET PUT", http::MethodRefusal::emptyBody));
        http::Response w;
        router.dispatch(r, w);
        return w;
    }
    http::Response put(const std::string& body) { return serve("PUT", body); }
    std::string settingsNow() { return serve("GET", "", "").body; }

    // Time passes: the wall clock reads t, and the steady clock has moved
    // on by as much.
    void setClock(WallTime t) {
        std::lock_guard lock(mu);
        steady += t - clock;
        clock = t;
    }
    // The wall clock is set; the steady clock stays where it is.
    void setWallClockOnly(WallTime t) {
        std::lock_guard lock(mu);
        clock = t;
    }
    int checkCount() {
        std::lock_guard lock(mu);
        return checks;
    }
    // check() on this thread; the lines it logged.
    std::vector<std::string> checkAt(WallTime t) {
        setClock(t);
        return logOf([&] { updater->check(); });
    }

    std::string path() const { return dir + "/auto-update.json"; }
    void writeFile(const std::string& content) {
        std::ofstream(path(), std::ios::binary) << content;
    }
    std::string readFile() const {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
    std::unique_ptr<tunnel::Manager> manager;
    std::unique_ptr<Updater> owner;  // the update lock
    std::unique_ptr<AutoUpdater> updater;
    std::chrono::steady_clock::duration tick = 1h;

    std::mutex mu;  // guards what the stand-ins touch from the task's thread
    WallTime clock = WallClock::from_time_t(1741053600);  // 4 March 2025, 02:00 UTC
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point() + 1000h;
    int checks = 0;
    UpdateInfo reply = checked("2026.8.2", "2026.8.2");
    Expected<void> installResult;
    std::vector<std::string> installed;
    std::string rejectedVersion;  // rolled back after it failed to connect
    std::function<void()> duringWork;
};

TEST_F(AutoTest, SettingsFileAtStart) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file
        std::string line;                 // logged at start, or empty
        std::string served;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "", defaultsJson},
        {"valid", dailyJson, "", dailyJson},
        {"capitals", R"({"ENABLED":true,"SCHEDULE":"daily","AT":"03:00"})", "", dailyJson},
        {"padded", "\n " + dailyJson + "\n\n", "", dailyJson},
        {"empty", "", invalidLine, defaultsJson},
        {"two objects", dailyJson + dailyJson, invalidLine, defaultsJson},
        {"day as text", R"({"enabled":true,"schedule":"weekly","at":"03:00","day":"1"})",
         invalidLine, defaultsJson},
        {"day with a fraction", R"({"schedule":"monthly","at":"03:00","day":1.5})", invalidLine,
         defaultsJson},
        {"weekly day 7", R"({"enabled":true,"schedule":"weekly","at":"03:00","day":7})",
         invalidLine, defaultsJson},
        {"cut short", dailyJson.substr(0, 20), invalidLine, defaultsJson},
        {"binary",
         std::string("\x7f"
                     "ELF\0\0\xff\xfe",
                     8),
         invalidLine, defaultsJson},
        {"huge", std::string(1 << 20, ' ') + "{}", invalidLine, defaultsJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        if (c.file) writeFile(*c.file);
        auto lines = load();
        EXPECT_EQ(lines,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(settingsNow(), c.served + "\n");
        // The file stays as it was until a save replaces it.
        if (c.file) {
            EXPECT_EQ(readFile(), *c.file);
        }
    }

    fs::remove(path());
    fs::create_directory(path());
    EXPECT_EQ(load(), std::vector<std::string>{unreadableLine});
    EXPECT_EQ(settingsNow(), defaultsJson + "\n");
}

TEST_F(AutoTest, GetAndPut) {
    const std::string invalid = "{\"error\":\"Invalid update schedule\"}\n";
    struct Case {
        std::string method;
        std::string contentType;
        std::string body;
        int status;
        std::string reply;  // the settings after a 200
    };
    const Case cases[] = {
        {"GET", "", "", 200, dailyJson + "\n"},
        {"PUT", "application/json", "{}", 200, defaultsJson + "\n"},
        {"PUT", "application/json", R"({"enabled":true})", 200, asapJson + "\n"},
        {"PUT", "application/json",
         R"({"Enabled":true,"SCHEDULE":"monthly","At":"04:15","day":31})", 200,
         R"({"enabled":true,"schedule":"monthly","at":"04:15","day":31})"
         "\n"},
        {"PUT", "application/json", R"({"enabled":false,"schedule":"weekly","at":"23:59","day":0})",
         200,
         R"({"enabled":false,"schedule":"weekly","at":"23:59","day":0})"
         "\n"},
        {"PUT", "application/json", R"({"enabled":true,"at":"<b>","day":99,"x":1} trailing)", 200,
         R"({"enabled":true,"schedule":"","at":"\u003cb\u003e","day":99})"
         "\n"},
        {"PUT", "application/json", "null", 200, defaultsJson + "\n"},
        {"PUT", "application/json", R"({"schedule":"weekly","at":"03:00","day":7})", 400, invalid},
        {"PUT", "application/json", R"({"schedule":"monthly","at":"03:00","day":0})", 400, invalid},
        {"PUT", "application/json", R"({"schedule":"daily","at":"3:00"})", 400, invalid},
        {"PUT", "application/json", R"({"schedule":"Daily","at":"03:00"})", 400, invalid},
        {"PUT", "application/json", R"({"enabled":"yes"})", 400, invalid},
        {"PUT", "application/json", R"({"day":"1"})", 400, invalid},
        {"PUT", "application/json", "", 400, invalid},
        {"PUT", "application/json", "{\"enabled\":true", 400, invalid},
        {"PUT", "application/json", "[]", 400, invalid},
        {"PUT", "application/json; charset=utf-8", "{}", 415, ""},
        {"PUT", "Application/JSON", "{}", 415, ""},
        {"PUT", "text/plain", "{}", 415, ""},
        {"PUT", "", "{}", 415, ""},
        {"HEAD", "", "", 405, ""},
        {"POST", "application/json", "{}", 405, ""},
        {"DELETE", "", "", 405, ""},
        {"PATCH", "application/json", "{}", 405, ""},
        {"get", "", "", 405, ""},
        {"put", "application/json", "{}", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.contentType + " " + c.body);
        writeFile(dailyJson);
        load();
        auto w = serve(c.method, c.body, c.contentType);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.reply);
        const bool json = c.status == 200 || c.status == 400;
        EXPECT_EQ(w.header("Content-Type"),
                  json ? std::optional<std::string_view>("application/json") : std::nullopt);
        const bool saved = c.status == 200 && c.method == "PUT";
        // Saved: the reply without its line break; refused: nothing changed.
        EXPECT_EQ(readFile(), saved ? c.reply.substr(0, c.reply.size() - 1) : dailyJson);
        EXPECT_EQ(settingsNow(), saved ? c.reply : dailyJson + "\n");
        EXPECT_FALSE(fs::exists(path() + ".new"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AutoTest, FailedSaveChangesNothing) {
    const std::string failed = "{\"error\":\"Could not save update settings\"}\n";
    // The write fails: a directory holds the temporary file's name.
    load();
    fs::create_directories(path() + ".new/x");
    auto w = put(asapJson);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, failed);
    fs::remove_all(path() + ".new");
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(settingsNow(), defaultsJson + "\n");
    // Not enabled in memory either: nothing becomes due.
    EXPECT_EQ(checkAt(clock + 1h), std::vector<std::string>{});
    EXPECT_EQ(checkCount(), 0);

    // The rename fails: a directory with something in it holds the name.
    fs::create_directories(path() + "/x");
    w = put(asapJson);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, failed);
    EXPECT_FALSE(fs::exists(path() + ".new"));
    EXPECT_EQ(settingsNow(), defaultsJson + "\n");
    checkAt(clock + 2h);
    EXPECT_EQ(checkCount(), 0);

    fs::remove_all(path());
    EXPECT_EQ(put(asapJson).status, 200);
    EXPECT_EQ(readFile(), asapJson);
}

TEST_F(AutoTest, AsSoonAsPossibleCadence) {
    load();
    const WallTime t0 = clock;
    EXPECT_EQ(checkAt(t0), std::vector<std::string>{});
    EXPECT_EQ(checkCount(), 0) << "off: no checks";

    ASSERT_EQ(put(asapJson).status, 200);
    checkAt(t0);
    EXPECT_EQ(checkCount(), 1) << "due at once after a save";
    checkAt(t0 + 1s);
    checkAt(t0 + 4min + 59s);
    EXPECT_EQ(checkCount(), 1);
    checkAt(t0 + 5min);
    EXPECT_EQ(checkCount(), 2) << "five minutes after the last check";

    // Another save, after that check and within five minutes of it: at once.
    setClock(t0 + 6min);
    ASSERT_EQ(put(asapJson).status, 200);
    checkAt(t0 + 6min);
    EXPECT_EQ(checkCount(), 3);

    ASSERT_EQ(put(defaultsJson).status, 200);
    checkAt(t0 + 12h);
    EXPECT_EQ(checkCount(), 3) << "off again";
}

// The five minutes between checks without a schedule are five minutes of
// time passing, whatever the wall clock is set to meanwhile.
TEST_F(AutoTest, AsSoonAsPossibleWaitIgnoresTheWallClock) {
    struct Case {
        const char* name;
        std::chrono::hours shift;
    };
    load();
    for (const Case c : {Case{"set back", -3h}, Case{"set forward", 3h}}) {
        SCOPED_TRACE(c.name);
        // A save makes a check due at once.
        ASSERT_EQ(put(asapJson).status, 200);
        const int before = checkCount();
        checkAt(clock);
        ASSERT_EQ(checkCount(), before + 1);
        // Right after the check the clock is set; then time passes.
        setWallClockOnly(clock + c.shift);
        checkAt(clock + 4min + 59s);
        EXPECT_EQ(checkCount(), before + 1) << "not before five minutes have passed";
        checkAt(clock + 1s);
        EXPECT_EQ(checkCount(), before + 2) << "five minutes after the last check";
    }
}

TEST_F(AutoTest, ScheduledCadence) {
    ZoneScope zone("Europe/Oslo");
    load();
    reply = checked("2026.8.2", "", "feed down");
    setClock(local(2025, 3, 4, 2, 0));
    ASSERT_EQ(put(dailyJson).status, 200);
    EXPECT_EQ(checkAt(local(2025, 3, 4, 2, 0)), std::vector<std::string>{});
    EXPECT_EQ(checkAt(local(2025, 3, 4, 2, 59, 59)), std::vector<std::string>{});
    EXPECT_EQ(checkCount(), 0) << "not before the scheduled time";

    // The first beat at or after 03:00; a failure is logged and not retried
    // before the next scheduled point.
    EXPECT_EQ(checkAt(local(2025, 3, 4, 3, 0, 40)),
              std::vector<std::string>{"Automatic tunnel update check failed: feed down"});
    for (auto t : {local(2025, 3, 4, 3, 1), local(2025, 3, 4, 3, 6), local(2025, 3, 5, 2, 59)})
        EXPECT_EQ(checkAt(t), std::vector<std::string>{});
    EXPECT_EQ(checkCount(), 1);
    checkAt(local(2025, 3, 5, 3, 0, 5));
    EXPECT_EQ(checkCount(), 2);

    // Saved just after today's time: nothing until tomorrow's.
    setClock(local(2025, 3, 5, 3, 10));
    ASSERT_EQ(put(dailyJson).status, 200);
    checkAt(local(2025, 3, 5, 3, 10));
    checkAt(local(2025, 3, 6, 2, 59));
    EXPECT_EQ(checkCount(), 2);
    checkAt(local(2025, 3, 6, 3, 0));
    EXPECT_EQ(checkCount(), 3);

    // Points missed while the service was stopped are made up by one check.
    writeFile(dailyJson);
    setClock(local(2025, 3, 7, 2, 0));
    load();
    checkAt(local(2025, 3, 12, 12, 0));
    checkAt(local(2025, 3, 12, 12, 1));
    EXPECT_EQ(checkCount(), 4);
}

// A `next` computed before the clock was set back by days would hold every
// check off until the old clock's time came round again.
TEST_F(AutoTest, ScheduleAfterTheClockIsSetBack) {
    ZoneScope zone("Europe/Oslo");
    struct Case {
        const char* name;
        std::string settings;
        WallTime setBackTo;  // right after `next` was computed on 4 March, 02:00
        WallTime checkedAt;  // the first look at which the check runs
    };
    const std::string weekly = R"({"enabled":true,"schedule":"weekly","at":"03:00","day":6})";
    const std::string monthly = R"({"enabled":true,"schedule":"monthly","at":"03:00","day":4})";
    const Case cases[] = {
        {"daily, three days back", dailyJson, local(2025, 3, 1, 2, 0), local(2025, 3, 1, 3, 0)},
        {"daily, three days back past today's time", dailyJson, local(2025, 3, 1, 3, 30),
         local(2025, 3, 2, 3, 0)},
        // next: Saturday 8 March, 03:00.
        {"weekly, days back", weekly, local(2025, 2, 26, 2, 0), local(2025, 3, 1, 3, 0)},
        // next: 4 March, 03:00.
        {"monthly, a month back", monthly, local(2025, 2, 4, 2, 0), local(2025, 2, 4, 3, 0)},
        // Back by hours on the same date: `next` is the schedule's own.
        {"daily, an hour back", dailyJson, local(2025, 3, 4, 1, 0), local(2025, 3, 4, 3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load();
        setClock(local(2025, 3, 4, 2, 0));
        ASSERT_EQ(put(c.settings).status, 200);
        const int before = checkCount();
        setWallClockOnly(c.setBackTo);
        checkAt(c.checkedAt - 1s);
        EXPECT_EQ(checkCount(), before) << "not before the schedule's time";
        checkAt(c.checkedAt);
        EXPECT_EQ(checkCount(), before + 1);
    }
}

TEST_F(AutoTest, OutcomesAndTheirLogLines) {
    struct Case {
        UpdateInfo reply;
        Expected<void> install;
        std::string rejected;
        std::vector<std::string> installed;
        std::vector<std::string> lines;
    };
    const UpdateInfo newer = checked("2026.8.2", "2026.9.0");
    const Case cases[] = {
        {checked("2026.8.2", "", "github returned 503 Service Unavailable"),
         {},
         "",
         {},
         {"Automatic tunnel update check failed: github returned 503 Service Unavailable"}},
        {checked("2026.9.0", "2026.9.0"), {}, "", {}, {}},
        {newer, {}, "", {"2026.9.0"}, {"Automatically updated cloudflared to 2026.9.0"}},
        {newer,
         std::unexpected(Error::wrap("download update", Error("unexpected EOF"))),
         "",
         {"2026.9.0"},
         {"Automatic tunnel update failed: download update: unexpected EOF"}},
        // A release that was rolled back is not installed again; a newer one is.
        {newer, {}, "2026.9.0", {}, {"Automatic tunnel update skipped: 2026.9.0 was rolled back"}},
        {newer, {}, "2026.8.9", {"2026.9.0"}, {"Automatically updated cloudflared to 2026.9.0"}},
    };
    load();
    for (const auto& c : cases) {
        reply = c.reply;
        installResult = c.install;
        rejectedVersion = c.rejected;
        installed.clear();
        ASSERT_EQ(put(asapJson).status, 200);
        EXPECT_EQ(checkAt(clock), c.lines);
        EXPECT_EQ(installed, c.installed);
    }
}

// The skip of a rejected release is said once per version for each start of
// the service, not at every check.
TEST_F(AutoTest, ARejectedReleaseIsSkippedWithOneLinePerVersion) {
    struct Step {
        const char* latest;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {"2026.9.0", {"Automatic tunnel update skipped: 2026.9.0 was rolled back"}},
        {"2026.9.0", {}},
        {"2026.9.1", {"Automatic tunnel update skipped: 2026.9.1 was rolled back"}},
    };
    load();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.latest);
        reply = checked("2026.8.2", step.latest);
        rejectedVersion = step.latest;
        ASSERT_EQ(put(asapJson).status, 200);
        EXPECT_EQ(checkAt(clock), step.lines);
        EXPECT_TRUE(installed.empty());
    }
}

TEST_F(AutoTest, ManualUpdateHoldingTheLockSkipsSilently) {
    load();
    ASSERT_EQ(put(asapJson).status, 200);
    {
        auto manual = owner->tryLock();
        ASSERT_TRUE(manual.owns_lock());
        EXPECT_EQ(checkAt(clock + 1min), std::vector<std::string>{});
        EXPECT_EQ(checkCount(), 0);
    }
    // `next` was left alone: the next beat after the manual update checks.
    checkAt(clock + 1min);
    EXPECT_EQ(checkCount(), 1);
}

TEST_F(AutoTest, WorkRunsWithTheUpdateLockAndWithoutTheSettingsLock) {
    load();
    reply = checked("2026.8.2", "2026.9.0");
    int calls = 0;
    duringWork = [&] {
        ++calls;
        EXPECT_FALSE(owner->tryLock().owns_lock()) << "a manual update could overlap";
        // The settings endpoint answers meanwhile.
        auto get = std::async(std::launch::async, [&] { return settingsNow(); });
        ASSERT_EQ(get.wait_for(5s), std::future_status::ready)
            << "the endpoint waits for the check";
        EXPECT_EQ(get.get(), asapJson + "\n");
    };
    ASSERT_EQ(put(asapJson).status, 200);
    checkAt(clock);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(owner->tryLock().owns_lock()) << "released after the check";
}

TEST_F(AutoTest, TaskChecksAtStartAfterWakesAndOnBeats) {
    // Off at start: the task waits for a save, however long the beat.
    load();
    ASSERT_TRUE(updater->start());
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(put(asapJson).status, 200);
    EXPECT_TRUE(eventually([&] { return checkCount() == 1; })) << checkCount();
    ASSERT_EQ(put(asapJson).status, 200);
    EXPECT_TRUE(eventually([&] { return checkCount() == 2; })) << checkCount();
    updater.reset();  // stops and joins

    // On at start: a check at once, then on the beat that finds it due.
    writeFile(asapJson);
    tick = 20ms;
    load();
    ASSERT_TRUE(updater->start());
    EXPECT_TRUE(eventually([&] { return checkCount() == 3; })) << checkCount();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(checkCount(), 3) << "not due again yet";
    setClock(clock + 5min);
    EXPECT_TRUE(eventually([&] { return checkCount() == 4; })) << checkCount();
    updater->stop();
    updater.reset();
}

}  // namespace
}  // namespace tui::update::testing

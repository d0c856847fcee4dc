// The PIN endpoint: rule order, texts, the attempt limit and saving the PIN.
#include <sys/stat.h>

#include <string_view>

#include "lock/pin_crypto.h"
#include "lock_fixture.h"

namespace tui::lock::testing {
namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST_F(LockTest, StateAndFirstSet) {
    load();
    auto w = serve(request("GET", "", ""));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"configured\":false,\"unlocked\":false}\n");
    EXPECT_EQ(w.header("Content-Type").value_or(""), "application/json");

    w = post("set", goodPIN);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    EXPECT_FALSE(w.header("Set-Cookie"));
    EXPECT_EQ(serve(request("GET", "", "")).body, "{\"configured\":true,\"unlocked\":false}\n");

    // Salt, then PBKDF2 of the PIN with that salt; 0600; nothing left beside it.
    const std::string file = readFile(fs::path(dir) / pinFileName);
    ASSERT_EQ(file.size(), 48u);
    auto key = deriveKey(goodPIN, bytes(file).first(16), 1);
    ASSERT_TRUE(key);
    EXPECT_TRUE(constantTimeEqual(*key, bytes(file).subspan(16)));
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(dir) / pinFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(fs::path(dir) / "admin-pin.new"));

    // A new start reads the same PIN back.
    load();
    EXPECT_EQ(unlock().size(), 64u);
}

TEST_F(LockTest, SaltIsNewEachTime) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string first = readFile(fs::path(dir) / pinFileName);
    const std::string token = unlock();
    ASSERT_EQ(post("set", goodPIN, token).status, 200);
    const std::string second = readFile(fs::path(dir) / pinFileName);
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_NE(first.substr(16), second.substr(16));
}

TEST_F(LockTest, MethodAndContentType) {
    load();
    struct Case {
        std::string method;
        std::string contentType;
    };
    const Case cases[] = {
        {"POST", "application/json; charset=utf-8"},
        {"POST", "Application/JSON"},
        {"POST", "text/plain"},
        {"POST", ""},
        {"DELETE", "application/json"},
        {"HEAD", "application/json"},
        {"PUT", "application/json"},
        {"PATCH", "application/json"},
        {"get", "application/json"},
    };
    for (const auto& c : cases) {
        auto r = request(c.method, pinBody("set", goodPIN), c.contentType);
        // Checked before the same-origin rule.
        r.headers.emplace_back("Sec-Fetch-Site", "cross-site");
        auto w = serve(r);
        EXPECT_EQ(w.status, 400) << c.method << " " << c.contentType;
        EXPECT_EQ(errorOf(w), "JSON POST required") << c.method << " " << c.contentType;
    }
    // Only the first Content-Type counts.
    auto r = request("POST", pinBody("set", goodPIN), "text/plain");
    r.headers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(errorOf(serve(r)), "JSON POST required");
    EXPECT_FALSE(fs::exists(fs::path(dir) / pinFileName));
}

TEST_F(LockTest, SecFetchSite) {
    load();
    struct Case {
        std::string value;
        int status;
    };
    const Case cases[] = {
        {"cross-site", 403},   {"same-site", 403},   {"none", 403}, {"Same-Origin", 403},
        {"same-origin ", 403}, {"same-origin", 200}, {"", 200},
    };
    for (const auto& c : cases) {
        auto r = request("POST", pinBody("lock", ""));
        r.headers.emplace_back("Sec-Fetch-Site", c.value);
        auto w = serve(r);
        if (c.status == 403) {
            EXPECT_EQ(w.status, 403) << c.value;
            EXPECT_EQ(errorOf(w), "Same-origin request required") << c.value;
        } else {
            // Passed on to the next rule.
            EXPECT_EQ(errorOf(w), "Use 6 to 12 digits") << c.value;
        }
    }
    // Reading the state is not refused.
    auto r = request("GET", "", "");
    r.headers.emplace_back("Sec-Fetch-Site", "cross-site");
    EXPECT_EQ(serve(r).status, 200);
}

TEST_F(LockTest, InvalidRequests) {
    load();
    std::string endsLate =
        R"({"action":"set","pin":"123456","pad":")" + std::string(1024, 'x') + "\"}";
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "not json",
        R"({"action":"set","pin":123456})",
        R"({"action":"set","pin":true})",
        R"({"action":1,"pin":"123456"})",
        R"(["set","123456"])",
        R"("set")",
        "42",
        endsLate,
    };
    for (const auto& body : cases) {
        auto r = request("POST", body);
        if (r.body.size() > pinBodyLimit) {
            // What the server hands over of a longer body.
            r.body.resize(pinBodyLimit);
            r.bodyTruncated = true;
        }
        auto w = serve(r);
        EXPECT_EQ(w.status, 400) << body;
        EXPECT_EQ(errorOf(w), "Invalid request") << body;
    }
    EXPECT_FALSE(fs::exists(fs::path(dir) / pinFileName));

    // A value that ends within the limit counts; what follows is not read.
    std::string head = R"({"action":"set","pin":"123456","pad":")";
    std::string exact = head + std::string(pinBodyLimit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), pinBodyLimit);
    auto r = request("POST", exact);
    r.bodyTruncated = true;
    EXPECT_EQ(serve(r).status, 200);
    EXPECT_EQ(serve(request("POST", R"({"action":"unlock","pin":"123456"} {"garbage")")).status,
              200);
}

TEST_F(LockTest, MemberNamesInAnyCase) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string cases[] = {
        R"({"action":"unlock","pin":"123456"})",
        R"({"ACTION":"unlock","PIN":"123456"})",
        R"({"Action":"unlock","Pin":"123456"})",
        R"({"aCtIoN":"unlock","pIn":"123456","other":[1,2]})",
        R"({"pin":"000000","PIN":"123456","action":"unlock"})",
    };
    for (const auto& body : cases) {
        auto w = serve(request("POST", body));
        EXPECT_EQ(w.status, 200) << body << " " << w.body;
        EXPECT_TRUE(w.header("Set-Cookie")) << body;
    }
}

TEST_F(LockTest, PINPattern) {
    load();
    const std::string bad[] = {
        "",
        "12345",
        "1234567890123",
        "123456\n",
        "\n123456",
        " 123456",
        "123456 ",
        "+123456",
        "-123456",
        "12345a",
        "123 456",
        "12.3456",
        "\xef\xbc\x91\x32\x33\x34\x35\x36",
    };
    for (const auto& pin : bad) {
        for (const char* action : {"set", "unlock", "lock", "other"}) {
            auto w = post(action, pin);
            EXPECT_EQ(w.status, 400) << action << " " << pin;
            EXPECT_EQ(errorOf(w), "Use 6 to 12 digits") << action << " " << pin;
        }
    }
    // Checked before "Set a PIN first".
    EXPECT_EQ(errorOf(post("unlock", "12345")), "Use 6 to 12 digits");
    EXPECT_EQ(errorOf(post("unlock", goodPIN)), "Set a PIN first");
    EXPECT_EQ(post("set", "123456789012").status, 200);

    // Malformed PINs are never counted and never meet the wait.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(errorOf(post("unlock", "12345")), "Use 6 to 12 digits");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(errorOf(post("unlock", otherPIN)), "Incorrect PIN");
    EXPECT_EQ(unlock("123456789012").size(), 64u);
}

TEST_F(LockTest, InvalidAction) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    for (const char* action : {"Unlock", "SET", "", "remove", " lock"}) {
        auto w = post(action, goodPIN);
        EXPECT_EQ(w.status, 400) << action;
        EXPECT_EQ(errorOf(w), "Invalid action") << action;
    }
    // "lock" with a well-formed PIN from a request that is not unlocked.
    EXPECT_EQ(errorOf(post("lock", goodPIN)), "Invalid action");
    // Only "set" and "unlock" ever write or count.
    EXPECT_EQ(unlock().size(), 64u);
}

TEST_F(LockTest, CookieOfUnlock) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    auto w = post("unlock", goodPIN);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    int cookies = 0;
    std::string value;
    for (const auto& [k, v] : w.headers)
        if (k == "Set-Cookie") ++cookies, value = v;
    EXPECT_EQ(cookies, 1);
    // "__Host-tunnel-admin=" 64 lower-case hex digits, then the attributes.
    constexpr std::string_view name = "__Host-tunnel-admin=";
    constexpr std::string_view attributes = "; Path=/; Secure; HttpOnly; SameSite=Strict";
    ASSERT_EQ(value.size(), name.size() + 64 + attributes.size()) << value;
    EXPECT_TRUE(value.starts_with(name) && value.ends_with(attributes)) << value;
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef", name.size()), name.size() + 64) << value;
    // A new token each time.
    EXPECT_NE(unlock(), unlock());
}

TEST_F(LockTest, FiveWrongStartAWait) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    for (int i = 0; i < 5; ++i) {
        auto w = post("unlock", otherPIN);
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(errorOf(w), "Incorrect PIN");
    }
    const MonoTime start = now;
    for (auto at : {0s, 30s, 59s}) {
        now = start + at;
        auto w = post("unlock", goodPIN);
        EXPECT_EQ(w.status, 429) << at.count();
        EXPECT_EQ(errorOf(w), "Too many attempts. Try again in one minute.");
        EXPECT_FALSE(w.header("Set-Cookie"));
    }
    now = start + 60s - 1ns;
    EXPECT_EQ(post("unlock", goodPIN).status, 429);
    // The wait does not hide a malformed PIN.
    EXPECT_EQ(errorOf(post("unlock", "1")), "Use 6 to 12 digits");

    now = start + 60s;
    EXPECT_EQ(unlock().size(), 64u);

    // After a wait it takes five wrong PINs again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(errorOf(post("unlock", otherPIN)), "Incorrect PIN");
    EXPECT_EQ(post("unlock", goodPIN).status, 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(post("unlock", otherPIN)), "Incorrect PIN");
    EXPECT_EQ(post("unlock", goodPIN).status, 429);
    now += 60s;
    EXPECT_EQ(post("unlock", goodPIN).status, 200);
}

// Each wait in a row is twice the one before, up to an hour; a right PIN
// starts again from a minute. Each wait is logged once, when it begins.
TEST_F(LockTest, WaitsInARowDoubleUpToAnHour) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    auto fiveWrong = [&] {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(post("unlock", otherPIN)), "Incorrect PIN");
        // Refused while it lasts, without a further line.
        EXPECT_EQ(post("unlock", goodPIN).status, 429);
        std::string logged = ::testing::internal::GetCapturedStderr();
        // Past the "YYYY/MM/DD HH:MM:SS " prefix.
        return logged.size() > 20 ? logged.substr(20) : logged;
    };
    auto line = [](int seconds) {
        return "PIN locked for " + std::to_string(seconds) + " s after 5 failed attempts from " +
               clientAddr + "\n";
    };
    // The refusal names the minutes left once a wait is longer than one.
    auto refusal = [&] { return errorOf(post("unlock", goodPIN)); };
    const std::string oneMinute = "Too many attempts. Try again in one minute.";
    struct Row {
        int wait;
        std::string atStart, halfWayThrough;
    };
    const Row rows[] = {
        {60, oneMinute, oneMinute},
        {120, "Too many attempts. Try again in 2 minutes.", oneMinute},
        {240, "Too many attempts. Try again in 4 minutes.",
         "Too many attempts. Try again in 2 minutes."},
        {480, "Too many attempts. Try again in 8 minutes.",
         "Too many attempts. Try again in 4 minutes."},
        {960, "Too many attempts. Try again in 16 minutes.",
         "Too many attempts. Try again in 8 minutes."},
        {1920, "Too many attempts. Try again in 32 minutes.",
         "Too many attempts. Try again in 16 minutes."},
        {3600, "Too many attempts. Try again in 60 minutes.",
         "Too many attempts. Try again in 30 minutes."},
        {3600, "Too many attempts. Try again in 60 minutes.",
         "Too many attempts. Try again in 30 minutes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wait);
        EXPECT_EQ(fiveWrong(), line(row.wait));
        const MonoTime begun = now;
        EXPECT_EQ(refusal(), row.atStart);
        now = begun + std::chrono::seconds(row.wait) / 2;
        EXPECT_EQ(refusal(), row.halfWayThrough);
        // A second past a whole minute left still counts that minute.
        now = begun + std::chrono::seconds(row.wait) - 61s;
        if (row.wait > 60) {
            EXPECT_EQ(refusal(), "Too many attempts. Try again in 2 minutes.");
        }
        now = begun + std::chrono::seconds(row.wait) - 1ns;
        EXPECT_EQ(refusal(), oneMinute);
        now += 1ns;
    }
    EXPECT_EQ(unlock().size(), 64u);
    EXPECT_EQ(fiveWrong(), line(60));
    now += 60s;
    EXPECT_EQ(unlock().size(), 64u);
}

TEST_F(LockTest, WaitCountsFromTheFifthWrongPIN) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("unlock", otherPIN).status, 401);
    now += 50s;
    EXPECT_EQ(post("unlock", otherPIN).status, 401);
    const MonoTime fifth = now;
    now = fifth + 59s;
    EXPECT_EQ(post("unlock", goodPIN).status, 429);
    now = fifth + 60s;
    EXPECT_EQ(post("unlock", goodPIN).status, 200);
}

TEST_F(LockTest, RightPINResetsTheCount) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("unlock", otherPIN).status, 401);
    EXPECT_EQ(post("unlock", goodPIN).status, 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("unlock", otherPIN).status, 401);
    EXPECT_EQ(post("unlock", goodPIN).status, 200);
}

TEST_F(LockTest, LockWithEmptyPIN) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string token = unlock();
    ASSERT_TRUE(stateUnlocked(token));
    auto w = post("lock", "", token);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    EXPECT_FALSE(w.header("Set-Cookie"));
    EXPECT_FALSE(stateUnlocked(token));
    w = post("lock", "", token);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), "Use 6 to 12 digits");
    // Without a cookie at all, the same.
    EXPECT_EQ(errorOf(post("lock", "")), "Use 6 to 12 digits");
}

TEST_F(LockTest, SetWhileUnlocked) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    // A stored PIN needs a live session to change it.
    auto w = post("set", otherPIN);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(errorOf(w), "Unlock administration first");

    const std::string token = unlock();
    ASSERT_EQ(post("set", otherPIN, token).status, 200);
    EXPECT_FALSE(stateUnlocked(token));
    EXPECT_EQ(errorOf(post("set", goodPIN, token)), "Unlock administration first");
    EXPECT_EQ(errorOf(post("unlock", goodPIN)), "Incorrect PIN");
    EXPECT_EQ(unlock(otherPIN).size(), 64u);
}

TEST_F(LockTest, SaveReplacesAStaleNewFile) {
    // A leftover from an earlier failed write: other bits, longer content.
    writeFile("admin-pin.new", std::string(100, 'x'));
    ::chmod((fs::path(dir) / "admin-pin.new").c_str(), 0644);
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(dir) / pinFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 48);
    EXPECT_FALSE(fs::exists(fs::path(dir) / "admin-pin.new"));
}

TEST_F(LockTest, SaveFailures) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string before = readFile(fs::path(dir) / pinFileName);
    const std::string token = unlock();

    // The write fails: ".new" cannot be opened.
    fs::create_directory(fs::path(dir) / "admin-pin.new");
    auto w = post("set", otherPIN, token);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(errorOf(w), "Could not save PIN");
    EXPECT_TRUE(fs::is_directory(fs::path(dir) / "admin-pin.new"));
    fs::remove(fs::path(dir) / "admin-pin.new");

    // The rename fails: the target is a directory that is not empty.
    fs::rename(fs::path(dir) / pinFileName, fs::path(dir) / "saved");
    fs::create_directories(fs::path(dir) / pinFileName / "x");
    w = post("set", otherPIN, token);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(errorOf(w), "Could not save PIN");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "admin-pin.new"));
    fs::remove_all(fs::path(dir) / pinFileName);
    fs::rename(fs::path(dir) / "saved", fs::path(dir) / pinFileName);
    EXPECT_EQ(readFile(fs::path(dir) / pinFileName), before);

    // Old PIN and old session both still hold.
    EXPECT_TRUE(stateUnlocked(token));
    EXPECT_EQ(errorOf(post("unlock", otherPIN)), "Incorrect PIN");
    EXPECT_EQ(unlock(goodPIN).size(), 64u);
}

TEST_F(LockTest, RealIterationCount) {
    // The production derivation end to end: a lock with the default options
    // sets a PIN that only 600000 rounds unlock.
    LockOptions o;
    auto l = loadPIN(dir, std::move(o));
    ASSERT_TRUE(l);
    lock = std::move(*l);
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string file = readFile(fs::path(dir) / pinFileName);
    ASSERT_EQ(file.size(), 48u);
    load(pinIterations);
    EXPECT_EQ(unlock(goodPIN).size(), 64u);
    // A lock built with fewer rounds derives another key from the same file.
    load(1);
    EXPECT_EQ(errorOf(post("unlock", goodPIN)), "Incorrect PIN");
}

}  // namespace
}  // namespace tui::lock::testing

namespace tui::lock::testing {
namespace {

// Wrong PINs count for the client that sent them: the peer's address (IPv6
// by its /64), or for the connector on loopback the visitor it names in
// Cf-Connecting-IP. Five from one client make that client wait, never
// another, and the log names the client.
TEST_F(LockTest, EachClientWaitsForItsOwnWrongPINs) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    struct Step {
        const char* remote;
        const char* visitor;  // Cf-Connecting-IP, when not null
        int wrong;            // wrong PINs first
        int status;           // then the right PIN's
    };
    const Step steps[] = {
        {"192.0.2.7:50123", nullptr, 5, 429},
        {"192.0.2.8:40000", nullptr, 0, 200},
        {"192.0.2.7:50999", nullptr, 0, 429},  // another port, the same client
        {"2001:db8:1:2::5:1000", nullptr, 5, 429},
        {"2001:db8:1:2:ffff::9:2000", nullptr, 0, 429},  // the same /64
        {"2001:db8:1:3::5:1000", nullptr, 0, 200},
        {"127.0.0.1:6000", "203.0.113.9", 5, 429},
        {"127.0.0.1:6001", "203.0.113.10", 0, 200},
        {"127.0.0.1:6002", "203.0.113.9", 0, 429},
        {"127.0.0.1:6003", nullptr, 0, 200},  // the owner on the NAS itself
        {"127.0.0.1:6004", "not an address", 0, 200},
        {"192.0.2.9:1000", "203.0.113.9", 0, 200},  // only the connector names a visitor
        {"127.0.0.1:6005", " 203.0.113.11 ", 5, 429},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.remote) + " " + (s.visitor ? s.visitor : "-"));
        auto send = [&](const char* pin) {
            auto r = request("POST", pinBody("unlock", pin));
            r.remoteAddr = s.remote;
            if (s.visitor) r.headers.emplace_back("Cf-Connecting-IP", s.visitor);
            return serve(r).status;
        };
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < s.wrong; ++i) EXPECT_EQ(send(otherPIN), 401);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        if (s.wrong == 5) {
            const std::string named = !s.visitor                                   ? s.remote
                                      : std::string(s.visitor) == " 203.0.113.11 " ? "203.0.113.11"
                                                                                   : s.visitor;
            EXPECT_TRUE(logged.ends_with("PIN locked for 60 s after 5 failed attempts from " +
                                         named + "\n"))
                << logged;
        }
        EXPECT_EQ(send(goodPIN), s.status);
    }
}

// More than 50 wrong PINs within 10 minutes, from however many clients, make
// every client wait a minute, doubling while it goes on; 10 quiet minutes end
// it.
TEST_F(LockTest, CeilingOverAllClients) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    int sent = 0;
    auto wrongFrom = [&](int client) {
        auto r = request("POST", pinBody("unlock", otherPIN));
        r.remoteAddr = "10.0.0." + std::to_string(client) + ":4000";
        ++sent;
        return serve(r).status;
    };
    auto rightFrom = [&](const std::string& remote) {
        auto r = request("POST", pinBody("unlock", goodPIN));
        r.remoteAddr = remote;
        return serve(r).status;
    };
    // 50 from 13 clients, four each at most: none waits on its own.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(wrongFrom(1 + i / 4), 401);
        now += 1s;
    }
    EXPECT_EQ(rightFrom("192.0.2.50:1"), 200);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wrongFrom(20), 401);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(
        "PIN locked for 60 s for every client after more than 50 failed attempts within 10 "
        "minutes, the last from 10.0.0.20:4000\n"));
    const MonoTime begun = now;
    EXPECT_EQ(rightFrom("192.0.2.51:1"), 429);
    now = begun + 59s;
    EXPECT_EQ(rightFrom("192.0.2.51:1"), 429);
    now = begun + 60s;
    EXPECT_EQ(wrongFrom(21), 401);  // still going on: twice as long
    now += 119s;
    EXPECT_EQ(rightFrom("192.0.2.51:1"), 429);
    now += 1s;
    EXPECT_EQ(rightFrom("192.0.2.51:1"), 200);
    now += 10min;
    EXPECT_EQ(wrongFrom(22), 401);
    EXPECT_EQ(rightFrom("192.0.2.52:1"), 200);
    EXPECT_EQ(sent, 53);
}

// At most 1024 clients are kept, the one whose last wrong PIN is oldest
// forgotten first.
TEST(Attempts, OldestClientForgottenPastTheCap) {
    Attempts a;
    MonoTime now{};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(a.failed("old", now));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(a.failed("kept", now));
    now += ceilingWindow;
    for (std::size_t i = 0; i + 1 < maxClients; ++i) {
        now += 13s;  // below the ceiling: fewer than 50 in any 10 minutes
        EXPECT_FALSE(a.failed("client " + std::to_string(i), now));
    }
    auto began = a.failed("kept", now);
    ASSERT_TRUE(began);
    EXPECT_EQ(began->wait, 60s);
    EXPECT_FALSE(began->everyone);
    EXPECT_FALSE(a.failed("old", now));  // its four were forgotten
    EXPECT_TRUE(a.waitLeft("kept", now));
    EXPECT_FALSE(a.waitLeft("old", now));
}

}  // namespace
}  // namespace tui::lock::testing

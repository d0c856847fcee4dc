// The PIN file at start, the session's life and the guard.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <thread>
#include <vector>

#include "http/replies.h"
#include "lock_fixture.h"

namespace tui::lock::testing {
namespace {

TEST_F(LockTest, LoadPIN) {
    struct Case {
        std::optional<std::size_t> size;  // none: no file
        bool ok;
        bool configured;
    };
    const Case cases[] = {
        {std::nullopt, true, false}, {48, true, true},   {0, false, false},
        {47, false, false},          {49, false, false}, {4096, false, false},
    };
    for (const auto& c : cases) {
        fs::remove(fs::path(dir) / pinFileName);
        if (c.size) writeFile(pinFileName, std::string(*c.size, '\x07'));
        auto l = loadPIN(dir);
        ASSERT_EQ(l.has_value(), c.ok) << c.size.value_or(-1);
        if (!c.ok) {
            EXPECT_EQ(l.error().text(), "invalid PIN file; reinstall the app to reset");
            continue;
        }
        http::Response w;
        handlePin(**l, request("GET", "", ""), w);
        EXPECT_EQ(w.body, std::string("{\"configured\":") + (c.configured ? "true" : "false") +
                              ",\"unlocked\":false}\n");
    }
    // Any other read failure is the read's own error.
    fs::remove(fs::path(dir) / pinFileName);
    fs::create_directory(fs::path(dir) / pinFileName);
    auto l = loadPIN(dir);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "read " + dir + "/admin-pin: Is a directory");
}

TEST_F(LockTest, SessionEndsAfterItsLastInstant) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const MonoTime start = now;
    const std::string token = unlock();
    ASSERT_EQ(token.size(), 64u);
    now = start + 15min;
    EXPECT_TRUE(stateUnlocked(token));
    now = start + 15min + 1ns;
    EXPECT_FALSE(stateUnlocked(token));
}

TEST_F(LockTest, CookieMustMatchAsSent) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string token = unlock();
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string wrong[] = {"", upper, token.substr(1), token + "0", "\"" + token + "\"x"};
    for (const auto& v : wrong) EXPECT_FALSE(stateUnlocked(v)) << v;
    EXPECT_TRUE(stateUnlocked(token));

    // The first cookie of that name across all Cookie headers counts.
    struct Case {
        std::vector<std::string> headers;
        bool unlocked;
    };
    const Case cases[] = {
        {{"a=1; __Host-tunnel-admin=" + token}, true},
        {{"a=1", "__Host-tunnel-admin=" + token + "; __Host-tunnel-admin=bad"}, true},
        {{"__Host-tunnel-admin=bad; __Host-tunnel-admin=" + token}, false},
        {{"__Host-tunnel-admin=bad", "__Host-tunnel-admin=" + token}, false},
        {{"__host-tunnel-admin=" + token}, false},
        {{"tunnel-admin=" + token}, false},
    };
    for (const auto& c : cases) {
        auto r = request("GET", "", "");
        for (const auto& h : c.headers) r.headers.emplace_back("Cookie", h);
        auto w = serve(r);
        EXPECT_EQ(boost::json::parse(w.body).at("unlocked").as_bool(), c.unlocked)
            << c.headers.back();
    }
}

TEST_F(LockTest, SecondUnlockEndsTheFirstSession) {
    load();
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const std::string first = unlock();
    const std::string second = unlock();
    EXPECT_FALSE(stateUnlocked(first));
    EXPECT_TRUE(stateUnlocked(second));
}

// The guard in front of a handler that records whether it ran.
class GuardTest : public LockTest {
  protected:
    void SetUp() override {
        LockTest::SetUp();
        load();
        guarded = lock->guard([this](const http::Request&, http::Response& w) {
            ++ran;
            w.status = 204;
        });
    }

    http::Response call(std::string method, std::optional<std::string> site,
                        const std::string& cookie = "", const http::HeaderList& more = {}) {
        http::Request r;
        r.method = std::move(method);
        r.path = r.target = "/api/token";
        if (site) r.headers.emplace_back("Sec-Fetch-Site", *site);
        r.headers.insert(r.headers.end(), more.begin(), more.end());
        if (!cookie.empty())
            r.headers.emplace_back("Cookie", std::string(sessionCookie) + "=" + cookie);
        http::Response w;
        guarded(r, w);
        return w;
    }

    http::Handler guarded;
    int ran = 0;
};

TEST_F(GuardTest, Table) {
    enum class Pin { none, locked, unlocked };
    const std::string methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "get"};
    const std::optional<std::string> sites[] = {std::nullopt, "",     "same-origin", "same-site",
                                                "cross-site", "none", "Same-Origin"};
    for (Pin pin : {Pin::none, Pin::locked, Pin::unlocked}) {
        // A fresh directory and lock for each PIN state.
        TearDown();
        SetUp();
        if (HasFatalFailure()) return;
        std::string token;
        if (pin != Pin::none) {
            ASSERT_EQ(post("set", goodPIN).status, 200);
        }
        if (pin == Pin::unlocked) token = unlock();
        for (const auto& method : methods) {
            for (const auto& site : sites) {
                const std::string what = method + " " + site.value_or("(absent)") +
                                         " pin=" + std::to_string(static_cast<int>(pin));
                const bool read = method == "GET" || method == "HEAD";
                const bool sameOrigin = !site || site->empty() || *site == "same-origin";
                ran = 0;
                auto w = call(method, site, token);
                if (read || (sameOrigin && pin != Pin::locked)) {
                    EXPECT_EQ(ran, 1) << what;
                    EXPECT_EQ(w.status, 204) << what;
                } else if (!sameOrigin) {
                    EXPECT_EQ(ran, 0) << what;
                    EXPECT_EQ(w.status, 403) << what;
                    EXPECT_EQ(w.body, "{\"error\":\"Same-origin request required\"}\n") << what;
                } else {
                    EXPECT_EQ(ran, 0) << what;
                    EXPECT_EQ(w.status, 401) << what;
                    EXPECT_EQ(w.body, "{\"error\":\"Unlock administration first\"}\n") << what;
                }
            }
        }
    }
}

// Browsers without Sec-Fetch-Site still send Origin: a page from anywhere but
// https:// and this Host is refused as a cross-site request is.
TEST_F(GuardTest, OriginWithoutSecFetchSite) {
    struct Case {
        std::optional<std::string> site, origin, host;
        bool refused;
    };
    const std::string host = "nas.local:38083";
    const Case cases[] = {
        {std::nullopt, std::nullopt, host, false},
        {std::nullopt, "https://nas.local:38083", host, false},
        {std::nullopt, "https://NAS.local:38083", host, false},
        {std::nullopt, "https://evil.example", host, true},
        {std::nullopt, "http://nas.local:38083", host, true},
        {std::nullopt, "https://nas.local", host, true},
        {std::nullopt, "https://nas.local:38083.evil.example", host, true},
        {std::nullopt, "null", host, true},
        {std::nullopt, "", host, true},
        {std::nullopt, "https://nas.local:38083", std::nullopt, true},
        {std::nullopt, "https://", std::nullopt, true},
        // Sec-Fetch-Site, where sent, decides alone.
        {"same-origin", "https://evil.example", host, false},
        {"cross-site", "https://nas.local:38083", host, true},
    };
    for (const auto& c : cases) {
        const std::string what = c.site.value_or("(absent)") + " " + c.origin.value_or("(absent)") +
                                 " " + c.host.value_or("(absent)");
        http::HeaderList more;
        if (c.origin) more.emplace_back("Origin", *c.origin);
        if (c.host) more.emplace_back("Host", *c.host);
        ran = 0;
        auto w = call("POST", c.site, "", more);
        if (c.refused) {
            EXPECT_EQ(ran, 0) << what;
            EXPECT_EQ(w.status, 403) << what;
            EXPECT_EQ(w.body, "{\"error\":\"Same-origin request required\"}\n") << what;
        } else {
            EXPECT_EQ(w.status, 204) << what;
            EXPECT_EQ(ran, 1) << what;
        }
        // Reads pass whatever their origin.
        EXPECT_EQ(call("GET", c.site, "", more).status, 204) << what;
    }
}

TEST_F(GuardTest, PassingRequestsExtendTheSession) {
    ASSERT_EQ(post("set", goodPIN).status, 200);
    const MonoTime start = now;
    const std::string token = unlock();

    // Reads and refused requests leave the end where it was.
    now = start + 10min;
    EXPECT_EQ(call("GET", std::nullopt, token).status, 204);
    EXPECT_EQ(call("HEAD", std::nullopt, token).status, 204);
    EXPECT_EQ(call("POST", "cross-site", token).status, 403);

    now = start + 14min;
    EXPECT_EQ(call("POST", "same-origin", token).status, 204);
    now = start + 29min;
    EXPECT_TRUE(stateUnlocked(token));
    EXPECT_EQ(call("PUT", std::nullopt, token).status, 204);
    now = start + 44min;
    EXPECT_EQ(call("POST", std::nullopt, token).status, 204);
    now = start + 59min + 1ns;
    EXPECT_EQ(call("POST", std::nullopt, token).status, 401);
    EXPECT_FALSE(stateUnlocked(token));
}

TEST_F(GuardTest, SessionEndsWithLockSetAndAnotherUnlock) {
    ASSERT_EQ(post("set", goodPIN).status, 200);
    std::string token = unlock();
    ASSERT_EQ(post("lock", "", token).status, 200);
    EXPECT_EQ(call("POST", std::nullopt, token).status, 401);

    token = unlock();
    ASSERT_EQ(post("set", otherPIN, token).status, 200);
    EXPECT_EQ(call("POST", std::nullopt, token).status, 401);

    token = unlock(otherPIN);
    const std::string second = unlock(otherPIN);
    EXPECT_EQ(call("POST", std::nullopt, token).status, 401);
    EXPECT_EQ(call("POST", std::nullopt, second).status, 204);
}

// While one request holds the lock, one more may wait for it and the rest are
// turned away at once, so waiting for the lock never takes every worker.
TEST_F(GuardTest, OneWaiterAtMost) {
    ASSERT_EQ(post("set", goodPIN).status, 200);
    std::mutex m;
    std::condition_variable cv;
    bool hold = true, holding = false;
    // The clock is read with `mu` held; this one keeps it there until released.
    std::atomic<bool> blockNext{true};
    auto clock = [&] {
        if (blockNext.exchange(false)) {
            std::unique_lock l(m);
            holding = true;
            cv.notify_all();
            cv.wait(l, [&] { return !hold; });
        }
        return now;
    };
    LockOptions o;
    o.now = clock;
    o.iterations = 1;
    auto l = loadPIN(dir, std::move(o));
    ASSERT_TRUE(l);
    lock = std::move(*l);
    guarded = lock->guard([](const http::Request&, http::Response& w) { w.status = 204; });

    std::thread holder([&] { serve(request("GET", "", "")); });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return holding; });
    }
    // Reads through the guard never touch the lock.
    EXPECT_EQ(call("GET", std::nullopt).status, 204);

    constexpr int n = 4;
    std::atomic<int> refused{0};
    std::vector<int> statuses(n);
    std::vector<std::thread> others;
    for (int i = 0; i < n; ++i) {
        others.emplace_back([&, i] {
            auto w = i % 2 ? call("POST", std::nullopt) : serve(request("GET", "", ""));
            statuses[i] = w.status;
            if (w.status == 503) ++refused;
        });
    }
    // All but one come back while the lock is still held.
    for (int spin = 0; refused < n - 1 && spin < 5000; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(refused.load(), n - 1);
    {
        std::lock_guard lk(m);
        hold = false;
    }
    cv.notify_all();
    holder.join();
    for (auto& t : others) t.join();
    int served = 0;
    for (int s : statuses) served += s == 200 || s == 401;
    EXPECT_EQ(served, 1);
    // And the lock works as before.
    EXPECT_EQ(unlock().size(), 64u);
}

// Reads that name the owner's accounts: without a PIN they pass; with one,
// only with a live session, which a read does not extend.
TEST_F(LockTest, GuardReadsNeedsTheSessionForReadsToo) {
    load();
    int ran = 0;
    auto sealed = lock->guardReads([&ran](const http::Request&, http::Response& w) {
        ++ran;
        w.status = 204;
    });
    auto call = [&](const char* method, const std::string& cookie) {
        auto r = request(method, "", "");
        if (!cookie.empty())
            r.headers.emplace_back("Cookie", std::string(sessionCookie) + "=" + cookie);
        http::Response w;
        sealed(r, w);
        return w;
    };
    EXPECT_EQ(call("GET", "").status, 204) << "no PIN: reads pass";
    ASSERT_EQ(post("set", goodPIN).status, 200);
    for (const char* method : {"GET", "HEAD", "PUT"}) {
        auto w = call(method, "");
        EXPECT_EQ(w.status, 401) << method;
        EXPECT_EQ(errorOf(w), "Unlock administration first") << method;
    }
    const MonoTime start = now;
    const std::string token = unlock();
    ran = 0;
    EXPECT_EQ(call("GET", token).status, 204);
    EXPECT_EQ(call("PUT", token).status, 204);
    EXPECT_EQ(ran, 2);
    // The PUT extended the session to 15 minutes after it; a read does not.
    now = start + 10min;
    EXPECT_EQ(call("GET", token).status, 204);
    now = start + 15min + 1s;
    EXPECT_EQ(call("GET", token).status, 401);
}

}  // namespace
}  // namespace tui::lock::testing

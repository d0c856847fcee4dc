// A PinLock in a fresh data directory, on a clock the test moves by hand, with
// a cheap key derivation (one test elsewhere takes the real 600000 rounds).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/message.h"
#include "lock/pin_lock.h"

namespace tui::lock::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* goodPIN = "123456";
constexpr const char* otherPIN = "654321";
constexpr const char* clientAddr = "192.0.2.7:50123";

inline http::Request request(std::string method, std::string body = "",
                             std::string contentType = "application/json") {
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = "/api/pin";
    r.remoteAddr = clientAddr;
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
    r.body = std::move(body);
    return r;
}

inline std::string pinBody(std::string_view action, std::string_view pin) {
    boost::json::object o;
    o["action"] = action;
    o["pin"] = pin;
    return boost::json::serialize(o);
}

inline std::string errorOf(const http::Response& w) {
    auto v = boost::json::parse(w.body);
    return std::string(v.at("error").as_string());
}

class LockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lock_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // (Re)loads the lock from the data directory, as a start does.
    void load(int iterations = 1) {
        LockOptions o;
        o.now = [this] { return now; };
        o.iterations = iterations;
        auto l = loadPIN(dir, std::move(o));
        ASSERT_TRUE(l.has_value()) << l.error().text();
        lock = std::move(*l);
    }

    http::Response serve(const http::Request& r) {
        http::Response w;
        handlePin(*lock, r, w);
        return w;
    }

    // A POST to /api/pin carrying the cookie `cookie` (none when empty).
    http::Response post(std::string_view action, std::string_view pin,
                        const std::string& cookie = "") {
        auto r = request("POST", pinBody(action, pin));
        if (!cookie.empty())
            r.headers.emplace_back("Cookie", std::string(sessionCookie) + "=" + cookie);
        return serve(r);
    }

    // Unlocks and returns the session token from the cookie ("" on failure).
    std::string unlock(std::string_view pin = goodPIN) {
        auto w = post("unlock", pin);
        if (w.status != 200) return "";
        std::string v(w.header("Set-Cookie").value_or(""));
        auto start = v.find('=') + 1;
        return v.substr(start, v.find(';') - start);
    }

    // The state reply's `unlocked` for a request with this cookie.
    bool stateUnlocked(const std::string& cookie) {
        auto r = request("GET", "", "");
        r.headers.emplace_back("Cookie", std::string(sessionCookie) + "=" + cookie);
        auto w = serve(r);
        EXPECT_EQ(w.status, 200);
        return boost::json::parse(w.body).at("unlocked").as_bool();
    }

    void writeFile(const std::string& name, const std::string& content) {
        std::ofstream(fs::path(dir) / name, std::ios::binary) << content;
    }

    std::string dir;
    MonoTime now = MonoTime{} + 100h;
    std::unique_ptr<PinLock> lock;
};

}  // namespace tui::lock::testing

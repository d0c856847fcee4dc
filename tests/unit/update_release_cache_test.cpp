// The release cache's forced checks: the status page's share one check and
// reuse it for 60 s; the updates' always ask; a clear drops what began before.
// The clock is moved by hand; a check is a stand-in that counts its runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "update/release_cache.h"
#include "wait_until.h"

namespace tui::update {
namespace {

using namespace std::chrono_literals;

class ReleaseCacheTest : public ::testing::Test {
  protected:
    // A check that counts its runs and says which run it was.
    ReleaseCache::Check counted() {
        return [this] {
            UpdateInfo info;
            info.CheckedAt = std::to_string(++runs);
            return info;
        };
    }
    std::string shared(ReleaseCache& c) {
        auto info = c.askShared(counted());
        return info ? info->CheckedAt : "refused";
    }
    std::string shared() { return shared(cache); }

    // The status page's forced check, held under way until `landing` is
    // released; it then answers `checkedAt`.
    std::future<std::optional<UpdateInfo>> heldFlight(std::string checkedAt) {
        auto flight = std::async(std::launch::async, [this, checkedAt] {
            return cache.askShared([this, checkedAt] {
                running = true;
                landing.wait();
                ++runs;
                UpdateInfo info;
                info.CheckedAt = checkedAt;
                return info;
            });
        });
        EXPECT_TRUE(waitUntil([&] { return running.load(); }));
        return flight;
    }
    void land() { release.set_value(); }

    std::promise<void> release;
    std::shared_future<void> landing = release.get_future().share();
    std::atomic<bool> running{false};  // the held check has begun

    std::atomic<ReleaseCache::Clock::time_point> now{ReleaseCache::Clock::time_point() + 1000h};
    ReleaseCache cache{[this] { return now.load(); }};
    std::atomic<int> runs{0};
};

TEST_F(ReleaseCacheTest, ForcedChecksInParallelShareOne) {
    auto first = heldFlight("the one");

    // Three more while it runs: one waits for it, the others are refused at
    // once (whichever comes first waits).
    std::vector<std::future<std::string>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(std::async(std::launch::async, [this] { return shared(); }));
    // (Expected, not asserted: the held check must land on every path.)
    EXPECT_TRUE(waitUntil([&] {
        int answered = 0;
        for (auto& f : others)
            if (f.wait_for(0s) == std::future_status::ready) ++answered;
        return answered == 2;
    }));
    land();

    EXPECT_EQ(first.get().value_or(UpdateInfo{}).CheckedAt, "the one");
    std::vector<std::string> got;
    for (auto& f : others) got.push_back(f.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"refused", "refused", "the one"}));
    EXPECT_EQ(runs, 1);
}

TEST_F(ReleaseCacheTest, ForcedWithinSixtySecondsOfTheLastIsAnsweredFromTheCache) {
    const auto t0 = now.load();
    struct Case {
        const char* name;
        std::function<void(ReleaseCache&)> before;  // at t0; then the status page forces
        std::chrono::seconds after;                 // this long after t0
        std::string answer;                         // which run answers
    };
    const Case cases[] = {
        {"its own, 59 s on", [this](ReleaseCache& c) { shared(c); }, 59s, "1"},
        {"its own, 60 s on", [this](ReleaseCache& c) { shared(c); }, 60s, "2"},
        {"the manual update's", [this](ReleaseCache& c) { c.ask(counted(), true); }, 30s, "1"},
        // Only a forced check starts the 60 s; a stored result is 15 minutes
        // fresh for checks that are not forced.
        {"an unforced one's", [this](ReleaseCache& c) { c.ask(counted(), false); }, 1s, "2"},
        {"one cleared since",
         [this](ReleaseCache& c) {
             shared(c);
             c.clearTime();
         },
         1s, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseCache local{[this] { return now.load(); }};
        runs = 0;
        now = t0;
        c.before(local);
        now = t0 + c.after;
        EXPECT_EQ(shared(local), c.answer);
    }
    // The updates' forced checks never take the cache's answer.
    now = t0;
    runs = 0;
    shared();
    EXPECT_EQ(cache.ask(counted(), true).CheckedAt, "2");
}

TEST_F(ReleaseCacheTest, ACheckBegunBeforeAClearIsNotKept) {
    auto old = heldFlight("before the installation");
    // A connector installed meanwhile: a check asked for now does not wait
    // for the old one.
    cache.clearTime();
    EXPECT_EQ(shared(), "1");
    land();
    EXPECT_EQ(old.get().value_or(UpdateInfo{}).CheckedAt, "before the installation");
    EXPECT_EQ(cache.fresh().value_or(UpdateInfo{}).CheckedAt, "1");
    EXPECT_EQ(shared(), "1");
}

}  // namespace
}  // namespace tui::update

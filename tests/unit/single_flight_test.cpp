// Single flight: concurrent askers share one run and its outcome (a value or
// a failure), a later ask runs again, askers past the limit are refused, and
// a forgotten run keeps only its own askers. The askers announce themselves
// under the owner's mutex, which they hold until ask waits, so the run can
// tell when all of them wait.
#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace tui {
namespace {

struct Owner {
    std::mutex mu;
    SingleFlight<int> flight;
    std::atomic<int> arrived{0};  // askers that reached ask (under mu)
    std::atomic<int> runs{0};

    // An asker: what it got, or nothing when it was refused.
    std::optional<SingleFlight<int>::Landed> ask(const std::function<int()>& work,
                                                 int maxWaiting = INT_MAX) {
        std::unique_lock lock(mu);
        ++arrived;
        return flight.ask(lock, work, maxWaiting);
    }
};

TEST(SingleFlight, ConcurrentAskersShareOneRunAndItsOutcome) {
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case c : {Case{"a value", false}, Case{"a failure", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int askers = 6;
        Owner o;
        std::atomic<bool> started{false};
        auto work = [&]() -> int {
            ++o.runs;
            started = true;
            // Every asker waits before the run ends.
            EXPECT_TRUE(waitUntil([&] { return o.arrived == askers + 1; }));
            if (c.fails) throw std::runtime_error("the work failed");
            return 42;
        };
        std::exception_ptr runnerFailure;
        std::optional<SingleFlight<int>::Landed> runnerGot;
        std::thread runner([&] {
            try {
                runnerGot = o.ask(work);
            } catch (...) {
                runnerFailure = std::current_exception();
            }
        });
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
        std::vector<std::optional<SingleFlight<int>::Landed>> got(askers);
        std::vector<std::thread> threads;
        for (auto& g : got) threads.emplace_back([&] { g = o.ask(work); });
        for (auto& t : threads) t.join();
        runner.join();

        EXPECT_EQ(o.runs, 1);
        EXPECT_EQ(runnerFailure != nullptr, c.fails);
        if (!c.fails) {
            ASSERT_TRUE(runnerGot);
            EXPECT_TRUE(runnerGot->ran);
            EXPECT_EQ(*runnerGot->value, 42);
        }
        for (const auto& g : got) {
            ASSERT_TRUE(g) << "an asker was refused";
            EXPECT_FALSE(g->ran);
            if (c.fails)
                EXPECT_EQ(g->value, nullptr);
            else
                EXPECT_EQ(g->value, runnerGot->value);
        }
        // The flight has ended: the next ask runs again.
        auto later = o.ask([&] { return ++o.runs; });
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->ran);
        EXPECT_EQ(*later->value, 2);
    }
}

// Past the limit an asker is refused at once; a forgotten run is not joined,
// and its own waiter still gets its result.
TEST(SingleFlight, RefusedPastTheLimitAndForgotten) {
    Owner o;
    std::atomic<bool> started{false}, release{false};
    auto slow = [&] {
        started = true;
        EXPECT_TRUE(waitUntil([&] { return release.load(); }));
        return 1;
    };
    std::thread runner([&] { o.ask(slow); });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    std::optional<SingleFlight<int>::Landed> waiter;
    std::thread waiting([&] { waiter = o.ask(slow, 1); });
    ASSERT_TRUE(waitUntil([&] { return o.arrived == 2; }));
    {
        // The waiter holds the mutex until it waits: once this ask gets it,
        // one waits.
        EXPECT_FALSE(o.ask(slow, 1)) << "a second waiter was let in";
    }
    {
        std::unique_lock lock(o.mu);
        EXPECT_TRUE(o.flight.running());
        o.flight.forget();
        EXPECT_FALSE(o.flight.running());
    }
    auto own = o.ask([] { return 2; });
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->ran);
    EXPECT_EQ(*own->value, 2);
    release = true;
    runner.join();
    waiting.join();
    ASSERT_TRUE(waiter);
    EXPECT_EQ(*waiter->value, 1);
}

}  // namespace
}  // namespace tui

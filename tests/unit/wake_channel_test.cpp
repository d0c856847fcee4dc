// The stop/wake channel: a pending signal absorbs the next, each wait takes
// the one it returns, and the stop wins over a pending signal and stays.
#include "base/wake_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tui {
namespace {

using Event = WakeChannel::Event;

TEST(WakeChannel, PendingSignalsAndTheStop) {
    struct Case {
        const char* name;
        std::string steps;  // w: wake, s: stop, ?: a wait that must not block
        std::vector<Event> seen;
    };
    const Case cases[] = {
        {"nothing pending", "?", {Event::elapsed}},
        {"a signal is taken by the wait", "w??", {Event::wake, Event::elapsed}},
        {"a pending signal absorbs the next", "ww??", {Event::wake, Event::elapsed}},
        {"a signal after a wait is a new one", "w?w?", {Event::wake, Event::wake}},
        {"the stop wins over a pending signal", "ws?", {Event::stop}},
        {"the stop stays", "s?w??", {Event::stop, Event::stop, Event::stop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WakeChannel ch;
        std::vector<Event> seen;
        for (char step : c.steps) {
            if (step == 'w') ch.wake();
            if (step == 's') ch.stop();
            if (step == '?') seen.push_back(ch.waitFor(std::chrono::seconds(0)));
        }
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(ch.stopped(), c.steps.find('s') != std::string::npos);
    }
}

TEST(WakeChannel, ASignalFromAnotherThreadEndsAWait) {
    for (const Event want : {Event::wake, Event::stop}) {
        WakeChannel ch;
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            want == Event::wake ? ch.wake() : ch.stop();
        });
        EXPECT_EQ(ch.waitUntil(WakeChannel::Clock::now() + std::chrono::seconds(30)), want);
        other.join();
        if (want == Event::stop) {
            EXPECT_EQ(ch.wait(), Event::stop);
        }
    }
}

}  // namespace
}  // namespace tui

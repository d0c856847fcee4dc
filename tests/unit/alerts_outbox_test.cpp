/*
 * Drives the alert queue with made-up times, so nothing sleeps. Steady time, passed to due(),
 * sent() and failed(), governs pacing and retries, while the wall-clock stamp in each message
 * matters for its age in expire(). A batch taken from due() is settled by reporting sent() or
 * failed() for its target.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/outbox.h"

namespace tui::alerts {
namespace {

using namespace std::chrono_literals;

const Steady::time_point t0{};
const WallPoint w0 = WallPoint{} + std::chrono::hours(24 * 365 * 50);

Message update(std::string to, WallPoint at = w0) {
    Message m;
    m.event = EventKind::update;
    m.at = at;
    m.from = "2025.5.0";
    m.to = std::move(to);
    return m;
}

// The version field serves as a label, which shows which messages a batch holds and in what order.
std::vector<std::string> tos(const Batch& b) {
    std::vector<std::string> out;
    for (const auto& m : b.messages) out.push_back(m.to);
    return out;
}

TEST(Outbox, OneMessageAMinuteGathersWhatCameBetween) {
    Outbox box;
    box.add(1, update("a"));
    auto due = box.due(t0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(tos(due[0]), std::vector<std::string>{"a"});
    // Starts the minute that holds back the next batch for this target.
    box.sent(due[0], t0);
    EXPECT_TRUE(box.empty());

    box.add(1, update("b"));
    box.add(1, update("c"));
    EXPECT_TRUE(box.due(t0 + 59s).empty()) << "within the minute of the last message";
    EXPECT_EQ(box.nextDue(), t0 + 60s);
    due = box.due(t0 + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(tos(due[0]), (std::vector<std::string>{"b", "c"}));
}

TEST(Outbox, TargetsArePacedApart) {
    Outbox box;
    box.add(1, update("a"));
    box.sent(box.due(t0)[0], t0);
    box.add(1, update("b"));
    box.add(2, update("b"));
    auto due = box.due(t0 + 1s);
    ASSERT_EQ(due.size(), 1u) << "the second target's first message goes at once";
    EXPECT_EQ(due[0].key, 2u);
}

TEST(Outbox, RetriesBackOffFrom30SecondsToAnHour) {
    Outbox box;
    box.add(1, update("a"));
    auto now = t0;
    std::vector<std::chrono::seconds> waits;
    // Each failure falls exactly when the retry is due, so the gaps are the back-off itself: it
    // doubles from 30 s to 1920 s, and the next step, 3840 s, is capped at 3600 s.
    for (int i = 0; i < 10; ++i) {
        box.failed(1, now);
        const auto next = *box.nextDue();
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - now));
        EXPECT_TRUE(box.due(next - 1s).empty());
        now = next;
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 960s, 1920s,
                                                        3600s, 3600s, 3600s}));
    box.sent(box.due(now)[0], now);
    box.add(1, update("b"));
    // Fails once the minute after the success is over: 60 s + 30 s gives 90 s, where a back-off
    // carried over would wait an hour.
    box.failed(1, now + 60s);
    EXPECT_EQ(*box.nextDue(), now + 90s) << "a success starts the back-off afresh";
}

TEST(Outbox, FullQueueDropsTheOldestAndCountsThem) {
    OutboxTiming timing;
    timing.limit = 3;
    Outbox box(timing);
    for (auto to : {"1", "2", "3", "4", "5"}) box.add(1, update(to));
    // The limit covers all targets together. After five messages "3", "4" and "5" remain; this one
    // pushes out "3", and the loss is counted for target 1, which owned it, making 3 dropped there
    // and 0 here.
    box.add(2, update("6"));
    auto due = box.due(t0);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(tos(due[0]), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(due[0].dropped, 3);
    EXPECT_EQ(due[1].dropped, 0);
    box.sent(due[0], t0);
    box.add(1, update("7"));
    EXPECT_EQ(box.due(t0 + 60s)[0].dropped, 0) << "a told count is not told again";
}

TEST(Outbox, NothingOlderThanADay) {
    Outbox box;
    box.add(1, update("old", w0 - 25h));
    box.add(1, update("new", w0 - 1h));
    // Returns whether anything was removed, hence false the second time. The expired message
    // counts as dropped.
    EXPECT_TRUE(box.expire(w0));
    EXPECT_FALSE(box.expire(w0));
    auto due = box.due(t0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(tos(due[0]), std::vector<std::string>{"new"});
    EXPECT_EQ(due[0].dropped, 1);
}

TEST(Outbox, FileKeepsMessagesAndCounts) {
    OutboxTiming timing;
    timing.limit = 2;
    Outbox box(timing);
    Message down;
    down.event = EventKind::recovered;
    down.at = w0;
    down.state = "healthy";
    down.cause = "dns-failed";
    down.downSeconds = 321;
    box.add(7, update("x"));
    box.add(7, update("y"));
    // The key is too large for a signed 64-bit integer and not exact as a double, so it survives
    // the file only if kept whole. As the third message under a limit of 2, this also pushes out
    // "x".
    box.add(0xfedcba9876543210u, down);
    const std::string text = box.encode();
    // One line that is not JSON and one whose key is unusable are skipped without losing the lines
    // after them.
    Outbox back = Outbox::decode("garbage\n{\"key\":\"zz\"}\n" + text, timing);
    EXPECT_EQ(back.encode(), text);
    auto due = back.due(t0);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].dropped, 1);
    EXPECT_EQ(due[1].messages.at(0), down);
}

TEST(Outbox, RetainDropsTargetsGone) {
    Outbox box;
    box.add(1, update("a"));
    box.add(2, update("b"));
    // True means that something was removed; keeping both targets changes nothing.
    EXPECT_FALSE(box.retain({1, 2}));
    EXPECT_TRUE(box.retain({2}));
    auto due = box.due(t0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key, 2u);
}

}  // namespace
}  // namespace tui::alerts

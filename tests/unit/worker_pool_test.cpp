// The worker pool's barrier: a job that throws costs that job only.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace tui::http {
namespace {

TEST(WorkerPool, ThrowingJobsLeaveTheThreadServing) {
    std::promise<void> ran;
    WorkerPool pool(1, 8);
    // One thread: the job after the throwing ones runs only if that thread
    // survived them.
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("handler failed"); }));
    ASSERT_TRUE(pool.submit([] { throw 42; }));
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WorkerPool, FullQueueRefuses) {
    // Declared before the pool, so they outlive its threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    WorkerPool pool(1, 1);
    ASSERT_TRUE(pool.submit([&] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();
    EXPECT_TRUE(pool.submit([] {}));   // queued
    EXPECT_FALSE(pool.submit([] {}));  // beyond the queue's bound
    release.set_value();
}

}  // namespace
}  // namespace tui::http

// Starting a child, and its handle: a stop that comes while the child is
// being started, and the wait for a start at the end of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tunnel/process/child.h"
#include "tunnel/process/child_handle.h"

namespace tui::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Child sleeper() {
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto child = Child::spawn("/bin/sleep", {"30"}, null.get(), null.get());
    if (!child) throw std::runtime_error(child.error().text());
    return std::move(*child);
}

struct Kills {
    std::vector<std::shared_ptr<const ChildRef>> armed;
    ChildHandle::ArmKill fn() {
        return [this](std::shared_ptr<const ChildRef> c) { armed.push_back(std::move(c)); };
    }
};

TEST(ChildHandle, StopDuringTheStartReachesTheChild) {
    Kills kills;
    ChildHandle handle(kills.fn());
    handle.stop();  // the start has not returned yet
    EXPECT_FALSE(handle.started());
    EXPECT_TRUE(kills.armed.empty());

    Child child = sleeper();
    handle.settle(child.ref());
    EXPECT_TRUE(handle.started());
    ASSERT_EQ(kills.armed.size(), 1u);
    EXPECT_EQ(kills.armed[0], child.ref());
    auto status = child.waitUntil(Clock::now() + 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

TEST(ChildHandle, FailedStartTakesNoStopAndEndsTheWait) {
    Kills kills;
    auto handle = std::make_shared<ChildHandle>(kills.fn());
    EXPECT_FALSE(handle->awaitSettled(Clock::now() + 50ms));
    std::thread start([handle] {
        std::this_thread::sleep_for(100ms);
        handle->settle(nullptr);
    });
    handle->stop();
    EXPECT_TRUE(handle->awaitSettled(Clock::now() + 10s));
    start.join();
    handle->stop();
    EXPECT_FALSE(handle->started());
    EXPECT_TRUE(kills.armed.empty());
}

TEST(Child, SetUpThatCannotBeMadeFailsTheStart) {
    // posix_spawn_file_actions_adddup2 refuses a negative descriptor; the
    // child must not start with its output left where ours goes.
    auto child = Child::spawn("/bin/true", {}, -1, -1);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "fork/exec /bin/true: Bad file descriptor");
}

}  // namespace
}  // namespace tui::tunnel

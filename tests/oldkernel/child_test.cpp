// Child processes as on a kernel that lacks pidfds (Linux 5.0), or close_range,
// clone3, getrandom and statx besides (Linux 3.10). ctest runs this program
// under tests/oldkernel/old_kernel once for each; every test first checks that
// the filter is in force, so a run without it fails rather than passes.
#include "tunnel/process/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/fd.h"

namespace tui::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class OldKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        errno = 0;
        long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
        if (fd >= 0) ::close(static_cast<int>(fd));
        ASSERT_EQ(errno, ENOSYS) << "run under old_kernel: pidfd_open must be missing";
    }
};

Expected<Child> spawnShell(const std::string& script, int outFd) {
    return Child::spawn("/bin/sh", {"-c", script}, outFd, outFd);
}

std::string readToEnd(UniqueFd fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(OldKernel, ChildGetsOnlyItsStandardStreams) {
    // Without close-on-exec: only the spawn's own closing keeps it out.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    auto pipe = makePipe();
    ASSERT_TRUE(pipe) << pipe.error().text();
    auto child = spawnShell("exec ls /proc/self/fd", pipe->write.get());
    pipe->write.reset();
    ASSERT_TRUE(child) << child.error().text();
    std::string out = readToEnd(std::move(pipe->read));
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(exitText(*status), "");
    // 3 is ls's own handle on the directory.
    EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST_F(OldKernel, EndIsSeenAndSignalsStopAtTheReap) {
    auto child = Child::spawn("/bin/sleep", {"30"}, 1, 2);
    ASSERT_TRUE(child) << child.error().text();
    auto ref = child->ref();
    EXPECT_FALSE(child->waitUntil(Clock::now() + 200ms)) << "ended before it was signalled";
    EXPECT_TRUE(ref->signal(SIGTERM));
    auto status = child->waitUntil(Clock::now() + 5s);
    ASSERT_TRUE(status) << "end not seen within 5 s";
    EXPECT_EQ(exitText(*status), "signal: terminated");
    // Reaped: the PID may belong to another process by now.
    EXPECT_FALSE(ref->signal(SIGKILL));
}

TEST_F(OldKernel, ChildLeftRunningIsKilledAndReaped) {
    auto t0 = Clock::now();
    {
        auto child = Child::spawn("/bin/sleep", {"30"}, 1, 2);
        ASSERT_TRUE(child) << child.error().text();
    }
    EXPECT_LT(Clock::now() - t0, 5s);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

}  // namespace
}  // namespace tui::tunnel

// Never a second connector: which command lines are ours, and a leftover
// that ignores SIGTERM ended with SIGKILL.
#include "tunnel/supervision/stale_connector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tui::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(StaleConnector, NamesTokenFile) {
    const std::string token = "/apps/tunnel-ui/etc/tunnel-token";
    struct Case {
        std::string cmdline;
        bool ours;
    };
    const Case cases[] = {
        {"/apps/tunnel-ui/bin/cloudflared-amd64\0tunnel\0--no-autoupdate\0run\0--token-file\0"
         "/apps/tunnel-ui/etc/tunnel-token\0"s,
         true},
        {"cloudflared\0tunnel\0run\0--token-file=/apps/tunnel-ui/etc/tunnel-token\0"s, true},
        // Another app's token, a prefix of ours, the path not after the flag.
        {"cloudflared\0tunnel\0run\0--token-file\0/apps/other/etc/tunnel-token\0"s, false},
        {"cloudflared\0--token-file\0/apps/tunnel-ui/etc/tunnel-token-old\0"s, false},
        {"less\0/apps/tunnel-ui/etc/tunnel-token\0"s, false},
        {""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesTokenFile(c.cmdline, token), c.ours) << c.cmdline;
}

TEST(StaleConnector, ALeftoverThatIgnoresTermIsKilled) {
    const std::string token = "/tmp/stale-connector-test/etc/tunnel-token";
    int ready[2], input[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(input), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(input[1]);
        ::dup2(ready[1], 3);
        ::dup2(input[0], 0);
        // Ignores SIGTERM, says so, then waits without a child of its own.
        ::execl("/bin/sh", "sh", "-c", "trap '' TERM; echo >&3; exec 3>&-; read x", "sh",
                "--token-file", token.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(input[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    ::testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    stopLeftoverConnectors(token, 300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string log = ::testing::internal::GetCapturedStderr();

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_GE(took, 300ms) << "SIGKILL only after the wait";
    EXPECT_NE(log.find("Stopped a connector left running by an earlier start (pid " +
                       std::to_string(pid) + ")"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace tui::tunnel

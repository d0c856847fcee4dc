// The supervisor, the version command and the token endpoint against real
// files and small shell scripts standing in for the connector.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "base/arch.h"
#include "base/fd.h"
#include "tunnel/connector/version.h"
#include "tunnel/endpoints/token.h"
#include "tunnel/supervision/manager.h"
#include "wait_until.h"

namespace tui::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string token40 = "eyJ" + std::string(37, 'Q');

std::string readAll(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t countLines(const fs::path& p) {
    auto s = readAll(p);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

int openFds() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

bool hasLine(const Snapshot& s, const std::string& line) {
    return std::find(s.logs.begin(), s.logs.end(), line) != s.logs.end();
}

// A temporary app directory with bin/cloudflared as a shell script.
class ConnectorDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tunnel-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "etc");
    }
    void TearDown() override {
        stopSupervisor();
        fs::remove_all(root);
    }

    void writeConnector(const std::string& body) {
        auto p = root / "bin" / "cloudflared";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    void writeToken(const std::string& t) { std::ofstream(tokenFile()) << t << "\n"; }
    fs::path tokenFile() const { return root / "etc" / "tunnel-token"; }
    std::string connector() const { return (root / "bin" / "cloudflared").string(); }

    Manager& manager() {
        if (!m)
            m = std::make_unique<Manager>(root.string(), (root / "etc").string(),
                                          tokenFile().string(), connector(), timing);
        return *m;
    }
    void startSupervisor() {
        Manager& mgr = manager();
        supervisor = std::thread([&mgr] { mgr.supervise(); });
    }
    void stopSupervisor() {
        if (!m) return;
        m->closeStop();
        m->stopProcess();
        if (supervisor.joinable()) supervisor.join();
    }

    fs::path root;
    // The service's waits scaled down, so that no test sleeps through them.
    SupervisorTiming timing{.firstWait = 500ms, .killDelay = 500ms};
    std::unique_ptr<Manager> m;
    std::thread supervisor;
};

using Supervisor = ConnectorDir;
using VersionCommand = ConnectorDir;

TEST_F(Supervisor, RunsConnectorWithItsArgumentsAndRecordsExit) {
    writeToken(token40);
    writeConnector(
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "echo 'INF Registered tunnel connection connIndex=2 connection=c ip=i "
        "location=l protocol=quic'\n"
        "echo \"token is " +
        token40 +
        "\" >&2\n"
        "printf 'no newline'\n"
        "exit 3");
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastExit == "exit status 3"; }));
    auto s = manager().snapshot();
    EXPECT_FALSE(s.processRunning);
    EXPECT_TRUE(hasLine(s, "token is [token skjult]"));
    EXPECT_TRUE(hasLine(s, "no newline"));
    ASSERT_EQ(s.edges.size(), 1u);
    EXPECT_EQ(s.edges[0].Index, 2);
    EXPECT_EQ(readAll(root / "bin" / "args"),
              "tunnel\n--no-autoupdate\n--metrics\n127.0.0.1:38084\n--loglevel\ninfo\nrun\n"
              "--token-file\n" +
                  tokenFile().string() + "\n");
}

TEST_F(Supervisor, ChildGetsNullStdinNoStrayFdsAndDefaultSignals) {
    writeToken(token40);
    writeConnector(
        "readlink /proc/self/fd/0\n"
        "grep -E '^Sig(Ign|Blk)' /proc/self/status\n"
        "exec ls /proc/self/fd");
    // A descriptor without close-on-exec, an ignored SIGPIPE (as main sets)
    // and a blocked signal must all stay out of the child.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    startSupervisor();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, oldPipe);

    ASSERT_TRUE(waitUntil([&] {
        auto s = manager().snapshot();
        return !s.logs.empty() && !s.processRunning && s.lastLog == "3";
    })) << manager().snapshot().lastLog;
    auto s = manager().snapshot();
    ASSERT_EQ(s.logs.size(), 7u);
    EXPECT_EQ(s.logs[0], "/dev/null");
    EXPECT_EQ(s.logs[1], "SigBlk:\t0000000000000000");
    // glibc's posix_spawn leaves its own two internal real-time signals
    // ignored; every standard signal (1 to 31) must be back at its default.
    ASSERT_TRUE(s.logs[2].starts_with("SigIgn:\t")) << s.logs[2];
    EXPECT_EQ(std::stoull(s.logs[2].substr(8), nullptr, 16) & 0x7fffffffu, 0u) << s.logs[2];
    EXPECT_EQ(std::vector<std::string>(s.logs.begin() + 3, s.logs.end()),
              (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(s.lastExit, "");  // exit status 0 leaves it empty
}

TEST_F(Supervisor, TermThenKillAfterTheDelay) {
    writeToken(token40);
    writeConnector("trap '' TERM\necho up\nwhile :; do sleep 0.1; done");
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastLog == "up"; }));
    EXPECT_TRUE(manager().snapshot().processRunning);
    auto t0 = std::chrono::steady_clock::now();
    manager().stopProcess();
    manager().stopProcess();  // a second request arms no second kill
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastExit == "signal: killed"; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, timing.killDelay);
}

TEST_F(Supervisor, RestartRequestedWhileRunningIsTakenWhenChildEnds) {
    writeToken(token40);
    // The first two runs end at once, so the third ends with a 2 s wait due.
    writeConnector(
        "d=\"$(dirname \"$0\")\"\necho start >> \"$d/starts\"\n"
        "[ \"$(wc -l < \"$d/starts\")\" -lt 3 ] && exit 1\n"
        "echo up\nexec sleep 100");
    const auto starts = root / "bin" / "starts";
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastLog == "up"; }));
    EXPECT_EQ(countLines(starts), 3u);
    auto t0 = std::chrono::steady_clock::now();
    manager().restart();
    manager().requestRestart();  // absorbed by the pending one
    ASSERT_TRUE(waitUntil([&] { return countLines(starts) == 4; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // Exactly one restart was pending: the fourth run goes on.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countLines(starts), 4u);
    EXPECT_TRUE(manager().snapshot().processRunning);
    EXPECT_EQ(manager().snapshot().lastExit, "");  // cleared by the start
}

TEST_F(Supervisor, BackoffAndRestartRequestResetsIt) {
    writeToken(token40);
    writeConnector("echo start >> \"$(dirname \"$0\")/starts\"\nexit 1");
    const auto starts = root / "bin" / "starts";
    startSupervisor();
    // Starts at 0, 0.5 and 1.5 s; the next wait is 2 s.
    ASSERT_TRUE(waitUntil([&] { return countLines(starts) == 3; }));
    ASSERT_TRUE(waitUntil([&] { return !manager().snapshot().processRunning; }));
    auto t0 = std::chrono::steady_clock::now();
    manager().requestRestart();
    ASSERT_TRUE(waitUntil([&] { return countLines(starts) == 4; }));
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, 1250ms);
    // The wait after the restart is 0.5 s again, not 4 s.
    ASSERT_TRUE(waitUntil([&] { return countLines(starts) == 5; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
    EXPECT_TRUE(waitUntil([&] { return manager().snapshot().lastExit == "exit status 1"; }));
}

TEST_F(Supervisor, UnconfiguredWaitsForRestartRequest) {
    writeConnector("echo up\nexec sleep 100");
    writeToken(std::string(38, 'a'));  // 39 bytes with the newline
    EXPECT_FALSE(manager().configured());
    startSupervisor();
    std::this_thread::sleep_for(300ms);
    auto s = manager().snapshot();
    EXPECT_FALSE(s.processRunning);
    EXPECT_TRUE(s.logs.empty());
    EXPECT_EQ(s.lastExit, "");

    writeToken(std::string(39, 'a'));  // 40 bytes
    EXPECT_TRUE(manager().configured());
    manager().requestRestart();
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastLog == "up"; }, 2s));
    EXPECT_TRUE(manager().snapshot().processRunning);
}

TEST_F(Supervisor, ConfiguredFollowsLinksAndStatsOnly) {
    EXPECT_FALSE(manager().configured());  // missing
    fs::create_symlink("real-token", tokenFile());
    EXPECT_FALSE(manager().configured());  // dangling link
    std::ofstream(root / "etc" / "real-token") << std::string(40, 'x');
    EXPECT_TRUE(manager().configured());
    fs::permissions(root / "etc" / "real-token", fs::perms::none);
    EXPECT_TRUE(manager().configured());  // no read needed
}

// Whether posix_spawn reports a program that cannot be run. qemu-user runs
// glibc's CLONE_VFORK child as a fork, so the child's exec error never reaches
// the parent there: the arm64 tests under emulation cannot see it.
bool spawnReportsExecFailure() {
    pid_t pid = 0;
    char arg0[] = "missing";
    char* argv[] = {arg0, nullptr};
    if (::posix_spawn(&pid, "/nonexistent/program", nullptr, nullptr, argv, nullptr) != 0)
        return true;
    ::waitpid(pid, nullptr, 0);
    return false;
}

TEST_F(Supervisor, MissingLauncherRecordsFailure) {
    if (!spawnReportsExecFailure()) GTEST_SKIP() << "posix_spawn reports no exec failure here";
    writeToken(token40);
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return !manager().snapshot().lastExit.empty(); }));
    auto s = manager().snapshot();
    EXPECT_EQ(s.lastExit, "fork/exec " + connector() + ": No such file or directory");
    EXPECT_FALSE(s.processRunning);
    manager().stopProcess();  // no child: nothing happens
}

TEST_F(Supervisor, NoDescriptorOrZombieLeftAcrossRestarts) {
    writeToken(token40);
    writeConnector("echo start >> \"$(dirname \"$0\")/starts\"\necho out\necho err >&2\nexit 2");
    const auto starts = root / "bin" / "starts";
    const int before = openFds();
    startSupervisor();
    for (std::size_t i = 1; i <= 25; ++i) {
        ASSERT_TRUE(waitUntil([&] { return countLines(starts) >= i; })) << i;
        manager().requestRestart();
    }
    // No stopProcess here: a pending kill would hold the last child's pidfd.
    manager().closeStop();
    supervisor.join();
    EXPECT_EQ(openFds(), before);
    int status = 0;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);  // no zombie to reap
}

TEST_F(VersionCommand, Outputs) {
    struct Case {
        std::string name;
        std::string script;
        std::string want;
    };
    const std::string b150(150, 'v');
    const Case cases[] = {
        {"trimmed", "echo '  cloudflared version 2025.8.1 (built 2025-08-20)  '",
         "cloudflared version 2025.8.1 (built 2025-08-20)"},
        {"both streams", "echo out\necho err >&2", "out\nerr"},
        {"cut to 100 bytes", "printf '" + b150 + "'", std::string(100, 'v')},
        {"white space only", "printf '  \\n\\t '", ""},
        {"failure", "echo 2025.1.1\nexit 1", "ukjent"},
        {"overrun", "echo 2025.1.1\nexec sleep 5", "ukjent"},
        {"argument", "echo \"$@\"", "--version"},
    };
    for (const auto& c : cases) {
        writeConnector(c.script);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cloudflaredVersion(connector(), 500ms), c.want) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
    }
    EXPECT_EQ(cloudflaredVersion((root / "none").string()), "ukjent");
    int status = 0;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
}

// SIGCHLD ignored, as a parent may hand it down across exec: the kernel then
// reaps children itself and waitpid has no status to give.
class SigchldIgnored {
  public:
    SigchldIgnored() : old_(::signal(SIGCHLD, SIG_IGN)) {}
    ~SigchldIgnored() { ::signal(SIGCHLD, old_); }

  private:
    sighandler_t old_;
};

TEST_F(Supervisor, AnEndThatCannotBeWaitedForIsNeverRecordedAsSuccess) {
    SigchldIgnored ignored;
    writeToken(token40);
    // Long enough to be started (the pidfd taken) before it ends.
    writeConnector("sleep 0.3\nexit 3");
    startSupervisor();
    ASSERT_TRUE(waitUntil([&] { return !manager().snapshot().lastExit.empty(); }));
    EXPECT_EQ(manager().snapshot().lastExit, "wait: No child processes");
}

TEST_F(VersionCommand, AFailureThatCannotBeWaitedForIsNoVersion) {
    SigchldIgnored ignored;
    writeConnector("echo 2025.1.1\nexit 1");
    EXPECT_EQ(cloudflaredVersion(connector(), 2s), "ukjent");
}

// The text is kept while the launcher and the executable beside it are the
// same files, and the command runs again when either changes identity or the
// cache is told an installation happened; a failure is retried only after
// 30 s, and callers during a run share it.
TEST_F(VersionCommand, KeptUntilTheExecutableChanges) {
    const fs::path executable = root / "bin" / std::string(thisArch.executable);
    const fs::path runs = root / "runs";
    auto runCount = [&] {
        std::ifstream in(runs);
        return static_cast<int>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    auto install = [&](const std::string& version) {
        std::ofstream(root / "new") << version << "\n";
        fs::rename(root / "new", executable);  // as an update puts it in place
    };
    writeConnector("echo run >> '" + runs.string() + "'\nsleep 0.1\nexec cat \"$0-" +
                   std::string(thisArch.name) + "\"");
    install("cloudflared version 2026.1.0");
    auto now = std::chrono::steady_clock::now();
    VersionCache cache([&] { return now; });

    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (cache.get(connector()) == "cloudflared version 2026.1.0") ++right;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(right.load(), 8);
    for (int i = 0; i < 100; ++i) cache.get(connector());
    EXPECT_EQ(runCount(), 1);

    install("cloudflared version 2026.2.0");
    EXPECT_EQ(cache.get(connector()), "cloudflared version 2026.2.0");
    EXPECT_EQ(runCount(), 2);
    cache.forget();
    cache.get(connector());
    EXPECT_EQ(runCount(), 3);
    // The launcher rewritten (another size): its text is run again.
    writeConnector("echo run >> '" + runs.string() + "'\nexit 1");
    EXPECT_EQ(cache.get(connector()), "ukjent");
    EXPECT_EQ(runCount(), 4);
    now += 29s;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(cache.get(connector()), "ukjent");
    EXPECT_EQ(runCount(), 4);
    now += 2s;
    cache.get(connector());
    EXPECT_EQ(runCount(), 5);
}

// --- the token endpoint -----------------------------------------------------

using TokenEndpoint = ConnectorDir;

http::Response post(Manager& m, const std::string& body,
                    const char* contentType = "application/json") {
    http::Request r;
    r.method = "POST";
    r.path = "/api/token";
    if (contentType) r.headers.emplace_back("Content-Type", contentType);
    r.body = body;
    http::Response w;
    handleToken(m, r, w);
    return w;
}

const std::string badRequest = "{\"error\":\"Ugyldig forespørsel\"}\n";
const std::string badToken =
    "{\"error\":\"Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele "
    "installasjonskommandoen.\"}\n";

TEST_F(TokenEndpoint, Requests) {
    struct Case {
        std::string name;
        std::string body;
        const char* type;
        int status;
        std::string reply;
        std::string stored;  // empty: nothing stored
    };
    const std::string t4096 = "eyJ" + std::string(4093, 'a');
    const Case cases[] = {
        {"plain", "{\"token\":\"" + token40 + "\"}", "application/json", 200, "{\"ok\":true}\n",
         token40},
        {"command, quoted", "{\"token\":\"  cloudflared.exe service install '" + token40 + "' \"}",
         "application/json", 200, "{\"ok\":true}\n", token40},
        {"capital member", "{\"TOKEN\":\"" + token40 + "\"}", "application/json", 200,
         "{\"ok\":true}\n", token40},
        {"4096 bytes", "{\"token\":\"" + t4096 + "\"}", "application/json", 200, "{\"ok\":true}\n",
         t4096},
        {"4097 bytes", "{\"token\":\"" + t4096 + "a\"}", "application/json", 400, badToken, ""},
        {"39 bytes", "{\"token\":\"" + token40.substr(1) + "\"}", "application/json", 400, badToken,
         ""},
        {"two words", "{\"token\":\"abc " + std::string(40, 'x') + "\"}", "application/json", 400,
         badToken, ""},
        {"empty object", "{}", "application/json", 400, badToken, ""},
        {"null token", "{\"token\":null}", "application/json", 400, badToken, ""},
        {"null", "null", "application/json", 400, badToken, ""},
        {"not JSON", "token=" + token40, "application/json", 400, badRequest, ""},
        {"number", "{\"token\":5}", "application/json", 400, badRequest, ""},
        {"array", "[]", "application/json", 400, badRequest, ""},
        {"empty body", "", "application/json", 400, badRequest, ""},
        {"cut by the limit", "{\"token\":\"" + token40, "application/json", 400, badRequest, ""},
        // Only exactly application/json: a cross-site form cannot send it.
        {"form type", "{\"token\":\"" + token40 + "\"}", "application/x-www-form-urlencoded", 400,
         badRequest, ""},
        {"text/plain", "{\"token\":\"" + token40 + "\"}", "text/plain", 400, badRequest, ""},
        {"charset", "{\"token\":\"" + token40 + "\"}", "application/json; charset=utf-8", 400,
         badRequest, ""},
        {"no type", "{\"token\":\"" + token40 + "\"}", nullptr, 400, badRequest, ""},
    };
    for (const auto& c : cases) {
        fs::remove(tokenFile());
        auto w = post(manager(), c.body, c.type);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.reply) << c.name;
        EXPECT_EQ(w.header("Content-Type").value_or(""), "application/json") << c.name;
        if (c.stored.empty()) {
            EXPECT_FALSE(fs::exists(tokenFile())) << c.name;
        } else {
            EXPECT_EQ(readAll(tokenFile()), c.stored + "\n") << c.name;
            EXPECT_EQ(fs::status(tokenFile()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.name;
        }
        EXPECT_FALSE(fs::exists(tokenFile().string() + ".new")) << c.name;
    }
}

TEST_F(TokenEndpoint, FileFailuresKeepOldToken) {
    // Rename over a non-empty directory fails; the .new file goes.
    fs::create_directories(tokenFile() / "x");
    auto w = post(manager(), "{\"token\":\"" + token40 + "\"}");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"Kunne ikke aktivere token\"}\n");
    EXPECT_FALSE(fs::exists(tokenFile().string() + ".new"));
    fs::remove_all(tokenFile());

    // An existing .new with other bits is rewritten with 0600.
    std::ofstream(tokenFile().string() + ".new") << "old";
    fs::permissions(tokenFile().string() + ".new", fs::perms::all);
    EXPECT_EQ(post(manager(), "{\"token\":\"" + token40 + "\"}").status, 200);
    EXPECT_EQ(fs::status(tokenFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The temporary file cannot be created: the data directory is gone.
    fs::remove_all(root / "etc");
    w = post(manager(), "{\"token\":\"" + token40 + "\"}");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"Kunne ikke lagre token\"}\n");
}

TEST_F(TokenEndpoint, ConcurrentSavesAllSucceed) {
    // Saves share the ".new" name; unserialised, one save's rename takes the
    // other's file away and that save fails.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    Manager& mgr = manager();  // built before the threads share it
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string tok = "eyJ" + std::string(40, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i)
                if (post(mgr, "{\"token\":\"" + tok + "\"}").status != 200) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto stored = readAll(tokenFile());
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_FALSE(fs::exists(tokenFile().string() + ".new"));
}

TEST_F(TokenEndpoint, SaveStartsTheConnector) {
    writeConnector("echo up\nexec sleep 100");
    startSupervisor();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(manager().snapshot().processRunning);
    EXPECT_EQ(post(manager(), "{\"token\":\"" + token40 + "\"}").status, 200);
    ASSERT_TRUE(waitUntil([&] { return manager().snapshot().lastLog == "up"; }, 2s));
}

}  // namespace
}  // namespace tui::tunnel

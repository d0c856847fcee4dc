#include "tunnel/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "base/log.h"
#include "tunnel/process/deadline.h"

extern char** environ;

namespace tui::tunnel {

namespace {

// Moves a descriptor to 3 or above, so that setting up 0, 1 and 2 in a child
// can never overwrite it.
Expected<UniqueFd> aboveStdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(Error::fromErrno("pipe", errno));
    return moved;
}

// The file actions and attributes of one start. Every posix_spawn_* call
// returns an error number instead of setting errno; the first failure is
// kept and the start is not attempted with a half-built setup.
class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = check(posix_spawn_file_actions_init(&actions));
        attrReady_ = check(posix_spawnattr_init(&attr));
    }
    ~SpawnSetup() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions);
        if (attrReady_) posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Notes the result of one posix_spawn_* call; false when it failed.
    bool check(int rc) {
        if (rc != 0 && error_ == 0) error_ = rc;
        return rc == 0;
    }
    // 0, or the error number of the first failed call.
    int error() const { return error_; }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

  private:
    int error_ = 0;
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

// pidfd_open came with Linux 5.3 (ENOSYS before); some container filters
// refuse system calls they do not know (EPERM).
bool noPidfds(int err) {
    return err == ENOSYS || err == EPERM;
}

void noteNoPidfds(int err) {
    static std::atomic<bool> noted{false};
    if (noted.exchange(true)) return;
    logLine(Error::fromErrno("pidfd_open", err).text() +
            "; children are watched by a thread and signalled by PID until reaped");
}

// Waits until the child has ended without reaping it: its PID stays its own
// until the reap.
void awaitExit(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

const char* signalName(int sig) {
    static constexpr const char* names[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
    return nullptr;
}

}  // namespace

Expected<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::fromErrno("pipe", errno));
    UniqueFd r(fds[0]), w(fds[1]);
    auto rr = aboveStdio(std::move(r));
    if (!rr) return std::unexpected(rr.error());
    auto ww = aboveStdio(std::move(w));
    if (!ww) return std::unexpected(ww.error());
    return Pipe{std::move(*rr), std::move(*ww)};
}

bool ChildRef::signal(int sig) const {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return false;
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
    return ::kill(pid_, sig) == 0;
}

pid_t ChildRef::pid() const {
    std::lock_guard lock(mu_);
    return pid_;
}

Expected<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                             int outFd, int errFd) {
    const std::string failed = "fork/exec " + path;
    SpawnSetup s;
    if (s.error() != 0) return std::unexpected(Error::fromErrno(failed, s.error()));
    // Both descriptors are above 2 (makePipe), so the order cannot clobber one.
    s.check(posix_spawn_file_actions_adddup2(&s.actions, outFd, STDOUT_FILENO));
    s.check(posix_spawn_file_actions_adddup2(&s.actions, errFd, STDERR_FILENO));
    s.check(posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    // Not everything in the process is opened close-on-exec (Asio's sockets
    // are not), so close whatever else there is. Before close_range (Linux
    // 5.9) glibc closes what /proc/self/fd lists, and fails the spawn rather
    // than leak a descriptor when it cannot.
    s.check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    s.check(posix_spawnattr_setsigdefault(&s.attr, &defaults));
    sigset_t empty;
    sigemptyset(&empty);
    s.check(posix_spawnattr_setsigmask(&s.attr, &empty));
    s.check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (s.error() != 0) return std::unexpected(Error::fromErrno(failed, s.error()));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(Error::fromErrno(failed, rc));

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int err = errno;
    if (!pidfd && !noPidfds(err)) {
        // The child is not kept. It is not reaped yet, so the PID is still
        // its own.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(Error::fromErrno("pidfd_open", err));
    }
    const bool watched = !pidfd;
    Child child(pid, std::make_shared<ChildRef>(pid, std::move(pidfd)));
    if (watched) {
        noteNoPidfds(err);
        if (auto w = child.watch(); !w) return std::unexpected(w.error());  // ~Child reaps it
    }
    return child;
}

Expected<void> Child::watch() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    if (!event) return std::unexpected(Error::fromErrno("eventfd", errno));
    try {
        watcher_ = std::thread([pid = pid_, fd = event.get()] {
            awaitExit(pid);
            const std::uint64_t one = 1;
            while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::fromErrno("watch child", e.code().value()));
    }
    exitEvent_ = std::move(event);
    return {};
}

Child::~Child() {
    if (pid_ <= 0) return;
    ref_->signal(SIGKILL);
    (void)wait();
}

Expected<int> Child::wait() {
    // Reaped only once it has ended, and under the lock that signals take:
    // the lock is never held while the child runs, and no signal can be on
    // its way to the PID once another process may be given it. The watching
    // thread, if any, is done before that, for the same reason.
    awaitExit(pid_);
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(ref_->mu_);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    // Reaped, or never to be: with SIGCHLD ignored the kernel reaps children
    // itself and waitpid fails with ECHILD, which says nothing of how the
    // child ended.
    ref_->pid_ = -1;
    pid_ = -1;
    if (r < 0) return std::unexpected(Error::fromErrno("wait", err));
    return status;
}

std::optional<int> Child::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (!pollUntil(exitFd(), POLLIN, deadline)) return std::nullopt;
    auto status = wait();
    if (!status) return std::nullopt;
    return *status;
}

std::string exitText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = signalName(sig);
        std::string text = "signal: ";
        text += name ? name : "signal " + std::to_string(sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "exit status unknown";
}

}  // namespace tui::tunnel

/*
 * Starts a child process with chosen outputs, signals it and collects its end. `makePipe` gives
 * descriptors above 2, which `Child::spawn` relies on when it lays out the child's standard
 * streams. A spawned child is held by its PID for reaping and by a pidfd for signals and timed
 * waits. Each child is reaped once, by `wait`, directly or through `waitUntil` or the destructor,
 * and `exitText` words the status that comes back.
 */
#include "tunnel/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "tunnel/deadline.h"

extern char** environ;

namespace tui::tunnel {

namespace {

// Moves a descriptor to 3 or above, so that setting up 0, 1 and 2 in a child
// can never overwrite it.
Expected<UniqueFd> aboveStdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    // Takes the lowest free number from 3 up and keeps close-on-exec, which a plain dup would
    // drop. The old descriptor is closed when `fd` goes out of scope.
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(Error::fromErrno("pipe", errno));
    return moved;
}

// Owns the two spawn structures, so that every return from `spawn` releases them. They may hold
// memory of their own, hence no copies.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Indexed by the Linux signal number, so the order matters: 9 is "killed", 15 "terminated".
// Numbers outside the table, such as real-time signals, give null.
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
    // Both ends get an owner before anything else can fail, so an early return closes them both.
    UniqueFd r(fds[0]), w(fds[1]);
    auto rr = aboveStdio(std::move(r));
    if (!rr) return std::unexpected(rr.error());
    auto ww = aboveStdio(std::move(w));
    if (!ww) return std::unexpected(ww.error());
    return Pipe{std::move(*rr), std::move(*ww)};
}

// The pidfd stays tied to one process, so a signal sent late fails instead of reaching a new
// process with the same PID.
bool sendSignal(const UniqueFd& pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

Expected<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                             int outFd, int errFd) {
    SpawnSetup s;
    // Both descriptors are above 2 (makePipe), so the order cannot clobber one.
    posix_spawn_file_actions_adddup2(&s.actions, outFd, STDOUT_FILENO);
    // The copies made by dup2 are not close-on-exec, so they survive the exec while the originals
    // are closed. The parent's own descriptors stay open: a reader sees the end of the output only
    // once the caller has closed its write ends too.
    posix_spawn_file_actions_adddup2(&s.actions, errFd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Not everything in the process is opened close-on-exec (Asio's sockets
    // are not), so close whatever else there is.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    // An ignored signal stays ignored across exec, so all are set back to default, except the two
    // whose action cannot be changed.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // The signal mask is inherited as well; with an empty one, a signal blocked in this thread
    // still reaches the child.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&s.attr, &empty);
    // Without these flags the set and the mask above would have no effect.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Borrows the strings of `path` and `args`, which outlive the call. The path doubles as
    // argv[0], and a null pointer must end the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
    // posix_spawn returns the error number and does not report through errno, so `rc` is what goes
    // into the error.
    if (rc != 0) return std::unexpected(Error::fromErrno("fork/exec " + path, rc));

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // Without a pidfd a later signal could reach a recycled PID, so this
        // child is not kept. It is not reaped yet, so the PID is still its own.
        int err = errno;
        ::kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie stays. `err` was saved before, as these calls
        // may overwrite errno.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(Error::fromErrno("pidfd_open", err));
    }
    return Child(pid, std::make_shared<const UniqueFd>(std::move(pidfd)));
}

Child::~Child() {
    // `wait` sets the PID to -1, so a child already reaped is neither signalled nor waited for
    // again.
    if (pid_ <= 0) return;
    if (pidfd_) sendSignal(*pidfd_, SIGKILL);
    wait();
}

// Blocks until the child ends. Call it once per child: with `pid_` at -1, waitpid would take any
// child of the process.
int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    pid_ = -1;
    return status;
}

std::optional<int> Child::waitUntil(std::chrono::steady_clock::time_point deadline) {
    // The pidfd turns readable when the child ends.
    if (!pollUntil(pidfd_->get(), POLLIN, deadline)) return std::nullopt;
    // The child has ended, so this returns at once. On nullopt above it is still running and still
    // owned, and the caller may wait again.
    return wait();
}

std::string exitText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        // Success gives an empty text, an exit with code 1 "exit status 1".
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = signalName(sig);
        std::string text = "signal: ";
        // An unnamed signal falls back to its number: 34 gives "signal: signal 34".
        text += name ? name : "signal " + std::to_string(sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "exit status unknown";
}

}  // namespace tui::tunnel

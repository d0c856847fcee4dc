/* Runs a program whose wall clock is moved from the system's by an offset
 * that a test can change while the program runs; the system's clock, and
 * every other process on the machine, are left alone.
 *
 * Usage: clock_shift OFFSET_FILE PROGRAM ARGV0 [ARG...]
 *   OFFSET_FILE holds the offset in whole seconds (decimal, may be negative);
 *   it is read afresh at every reading of the clock, and a missing or empty
 *   file means 0. PROGRAM runs with the argument vector ARGV0 ARG..., under
 *   this tool's own process ID.
 *
 * Why this way: the shipped binary is static, so no preloaded library can
 * reach it, and a time namespace does not move CLOCK_REALTIME. Programs read
 * the clock through the vDSO, which no system call filter sees; so the
 * vDSO's entry in the new program's auxiliary vector is blanked (under
 * ptrace, at the exec, before any of its code runs), the C library then
 * makes real system calls, and a seccomp filter hands every wall-clock
 * reading (clock_gettime of the realtime clocks, gettimeofday, time) to a
 * helper process that answers it with the system's time plus the offset.
 * The monotonic and CPU clocks pass untouched. Children of the program
 * inherit the filter; the helper answers them too.
 *
 * What it cannot move: waits that the kernel measures on the realtime clock
 * (a futex with FUTEX_CLOCK_REALTIME, clock_nanosleep with TIMER_ABSTIME on
 * a realtime clock). The helper lets those pass and says so once on
 * standard error, so a test never believes in a shift that did not happen.
 * A test tool, never shipped. */

#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* offset_file;

#define ARG0_LOW offsetof(struct seccomp_data, args[0])
#define ARG1_LOW offsetof(struct seccomp_data, args[1])
#define ARG3_LOW offsetof(struct seccomp_data, args[3])
#define NOTIFY BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

/* Installs the filter; returns its listener descriptor or -1. */
static int install_filter(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        ALLOW,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_gettimeofday, 0, 1),
        NOTIFY,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_time, 0, 1),
        NOTIFY,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_gettime, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_nanosleep, 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 13, 6),
        /* clock_gettime: the realtime clocks only (the low word of the id). */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_REALTIME, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_REALTIME_COARSE, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_REALTIME_ALARM, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_TAI, 0, 1),
        NOTIFY,
        ALLOW,
        /* clock_nanosleep: an absolute wait on the realtime clock. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_REALTIME, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG1_LOW),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, TIMER_ABSTIME, 0, 1),
        NOTIFY,
        ALLOW,
        /* futex: a wait with a time limit measured on the realtime clock
         * (glibc sets the flag on untimed condition waits too). */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG1_LOW),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, FUTEX_CLOCK_REALTIME, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG3_LOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG3_LOW + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        NOTIFY,
        ALLOW,
    };
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    /* Keeps set-id programs from escaping the filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                        &prog);
}

static long long offset_seconds(void) {
    char buf[64];
    int fd = open(offset_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return strtoll(buf, NULL, 10);
}

/* Writes `len` bytes to the calling task's memory, but only while the
 * notification is still pending, so a task that died meanwhile (and a new
 * one that got its ID) is never written to. */
static int put(int listener, const struct seccomp_notif* req, uint64_t addr, const void* data,
               size_t len) {
    if (addr == 0) return 0;
    uint64_t id = req->id;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return -1;
    struct iovec local = {(void*)data, len}, remote = {(void*)(uintptr_t)addr, len};
    return process_vm_writev((pid_t)req->pid, &local, 1, &remote, 1, 0) == (ssize_t)len ? 0 : -1;
}

static void answer(int listener, const struct seccomp_notif* req,
                   struct seccomp_notif_resp* resp) {
    static int warned;
    const struct seccomp_data* d = &req->data;
    struct timespec ts;
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    if (d->nr == __NR_futex || d->nr == __NR_clock_nanosleep) {
        if (!warned) {
            warned = 1;
            fprintf(stderr, "clock_shift: a wait on the real wall clock (system call %d) is "
                            "not moved by the offset\n", d->nr);
        }
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return;
    }
    clockid_t clock = d->nr == __NR_clock_gettime ? (clockid_t)d->args[0] : CLOCK_REALTIME;
    if (clock_gettime(clock, &ts) != 0) {
        resp->error = -errno;
        return;
    }
    ts.tv_sec += offset_seconds();
    int failed = 0;
    if (d->nr == __NR_clock_gettime) {
        failed = d->args[1] == 0 || put(listener, req, d->args[1], &ts, sizeof ts) != 0;
    } else if (d->nr == __NR_gettimeofday) {
        struct timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
        struct timezone tz = {0, 0};
        failed = put(listener, req, d->args[0], &tv, sizeof tv) != 0 ||
                 put(listener, req, d->args[1], &tz, sizeof tz) != 0;
    } else {  /* time */
        time_t t = ts.tv_sec;
        failed = put(listener, req, d->args[0], &t, sizeof t) != 0;
        resp->val = t;
    }
    if (failed) {
        resp->val = 0;
        resp->error = -EFAULT;
    }
}

static void serve(int listener) {
    struct seccomp_notif_sizes sizes;
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        perror("clock_shift: SECCOMP_GET_NOTIF_SIZES");
        return;
    }
    struct seccomp_notif* req = calloc(1, sizes.seccomp_notif);
    struct seccomp_notif_resp* resp = calloc(1, sizes.seccomp_notif_resp);
    if (req == NULL || resp == NULL) return;
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        /* Every task that carried the filter has ended. */
        if (p.revents & POLLHUP) break;
        memset(req, 0, sizes.seccomp_notif);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            break;
        }
        answer(listener, req, resp);
        /* ENOENT: the caller died meanwhile; nothing to answer. */
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
    free(req);
    free(resp);
}

/* At the exec stop: makes the vDSO's entry in the auxiliary vector one that
 * the new program ignores. */
static int blank_vdso(pid_t pid) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) return -1;
    uint64_t at = regs.rsp;
    errno = 0;
    long argc = ptrace(PTRACE_PEEKDATA, pid, (void*)at, NULL);
    if (errno != 0) return -1;
    at += 8 * (uint64_t)(argc + 2);  /* argc, the arguments and their NULL */
    for (;;) {                       /* the environment, up to its NULL */
        long word = ptrace(PTRACE_PEEKDATA, pid, (void*)at, NULL);
        if (errno != 0) return -1;
        at += 8;
        if (word == 0) break;
    }
    for (;; at += 16) {
        long type = ptrace(PTRACE_PEEKDATA, pid, (void*)at, NULL);
        if (errno != 0 || type == AT_NULL) return -1;
        if (type == AT_SYSINFO_EHDR)
            return ptrace(PTRACE_POKEDATA, pid, (void*)at, (void*)AT_IGNORE) == 0 ? 0 : -1;
    }
}

static int send_fd(int sock, int fd) {
    char byte = 0, control[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&byte, 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
                         .msg_controllen = sizeof control};
    memset(control, 0, sizeof control);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

static int recv_fd(int sock) {
    char byte, control[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&byte, 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
                         .msg_controllen = sizeof control};
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == NULL || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

/* The helper: attaches to the program before its exec, blanks the vDSO at
 * the exec, lets go, and answers clock readings until no task is left. */
static void helper(int sock, pid_t program) {
    int listener = recv_fd(sock);
    if (listener < 0 || ptrace(PTRACE_SEIZE, program, NULL, (void*)PTRACE_O_TRACEEXEC) != 0) {
        perror("clock_shift: attach");
        return;  /* the program sees the socket close and gives up */
    }
    if (write(sock, "", 1) != 1) return;
    close(sock);
    for (;;) {
        int status;
        if (waitpid(program, &status, __WALL) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!WIFSTOPPED(status)) return;  /* ended before its exec */
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) break;
        /* Any other stop: pass its signal on. */
        int sig = WSTOPSIG(status);
        ptrace(PTRACE_CONT, program, NULL, (void*)(long)(sig == SIGTRAP ? 0 : sig));
    }
    if (blank_vdso(program) != 0) {
        fprintf(stderr, "clock_shift: could not blank the vDSO entry\n");
        kill(program, SIGKILL);  /* never run it with the real clock */
        return;
    }
    ptrace(PTRACE_DETACH, program, NULL, NULL);
    serve(listener);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: clock_shift OFFSET_FILE PROGRAM ARGV0 [ARG...]\n");
        return 2;
    }
    offset_file = argv[1];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        perror("clock_shift: socketpair");
        return 1;
    }
    const pid_t self = getpid();
    pid_t middle = fork();
    if (middle < 0) {
        perror("clock_shift: fork");
        return 1;
    }
    if (middle == 0) {
        /* The helper is orphaned at once, so the program never finds an
         * unknown child of its own. */
        close(sv[0]);
        pid_t h = fork();
        if (h == 0) {
            helper(sv[1], self);
            _exit(0);
        }
        _exit(h < 0 ? 1 : 0);
    }
    close(sv[1]);
    int status;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int listener = install_filter();
    if (listener < 0) {
        perror("clock_shift: seccomp");
        return 1;
    }
    char ready;
    if (send_fd(sv[0], listener) != 0 || read(sv[0], &ready, 1) != 1) {
        fprintf(stderr, "clock_shift: the helper did not start\n");
        return 1;
    }
    close(listener);
    close(sv[0]);
    execv(argv[2], argv + 3);
    fprintf(stderr, "clock_shift: exec %s: %s\n", argv[2], strerror(errno));
    return 127;
}

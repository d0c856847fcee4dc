#include "base/process.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tui {

void hardenProcess() {
    // Large buffers (a long reply, the history's reply) come from their own
    // mappings and go back to the system when freed. glibc's default raises
    // that threshold after the first such free, and they then stay resident
    // in the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Writes to a client that went away must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD is inherited across exec; with it the kernel reaps
    // our children itself and no exit status can be read.
    ::signal(SIGCHLD, SIG_DFL);
    // OpenSSL's error-string tables cost about half a MiB of resident memory
    // on a box that has little; the server words the TLS failures it logs.
    // No configuration file is read: the appliance's, if any, was written for
    // its own OpenSSL and could ask a static binary to load modules.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                     nullptr);
    // The token and the PIN session live in memory: no core file may hold
    // them, nor the connector's (it inherits the limit and holds the token).
    // Lowering a limit is always allowed.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A core_pattern that pipes to a program ignores that limit; a process
    // that is not dumpable gets no core at all, and other processes of our
    // user cannot attach to it or read its memory. (The connector is dumpable
    // again after its exec: the kernel resets the flag.)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Each connection costs a descriptor; the soft limit is often 1024 while
    // the hard limit allows far more.
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = std::min<rlim_t>(rl.rlim_max, 8192);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
}

void endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(status);
}

}  // namespace tui

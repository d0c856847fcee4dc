/*
 * Ends processes that an earlier start left behind, recognised by their owner and by the token
 * file on their command line. leftovers() scans the process directory once,
 * stopLeftoverConnectors() signals what it found, and waitEnded() polls through ended() until each
 * is gone or its time is up.
 */
#include "tunnel/supervision/stale_connector.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"

namespace tui::tunnel {

namespace {

// Far above a connector's command line; a longer one is not ours.
constexpr std::size_t maxCmdline = 64 * 1024;
// The processes are not necessarily our children, so their end is noticed by looking again rather
// than with waitpid().
constexpr auto pollEvery = std::chrono::milliseconds(50);

// Gives an empty list when the directory cannot be opened, and nothing is signalled then.
std::vector<pid_t> leftovers(const std::string& procDir, const std::string& tokenFile) {
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procDir.c_str()), ::closedir);
    if (!dir) return found;
    const uid_t uid = ::geteuid();
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps the purely numeric entries: "self" parses as 0, and "12ab" stops at the 'a'.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string base = joinPath(procDir, e->d_name);
        struct stat st {};
        // A process may vanish during the scan; a failed stat or an unreadable command line just
        // skips it.
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
        auto cmdline = readSmallFile(joinPath(base, "cmdline"), maxCmdline);
        if (cmdline && namesTokenFile(*cmdline, tokenFile))
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

// Gone, or a zombie that nobody reaped yet (it holds nothing any more).
bool ended(const std::string& procDir, pid_t pid) {
    auto stat = readSmallFile(joinPath(procDir, std::to_string(pid)) + "/stat", 4096);
    if (!stat) return true;
    // The name in parentheses may itself contain ')' or spaces, so the last one counts. In "42 (a)
    // b) Z 1" the state is two characters after it: Z.
    const auto paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
}

bool waitEnded(const std::string& procDir, pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended(procDir, pid)) {
        // Tested after ended(), so even a limit of 0 looks once.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(pollEvery);
    }
    return true;
}

}  // namespace

bool namesTokenFile(std::string_view cmdline, std::string_view tokenFile) {
    std::string_view previous;
    while (!cmdline.empty()) {
        const auto nul = cmdline.find('\0');
        const std::string_view arg = cmdline.substr(0, nul);
        // Covers the form with two arguments, "--token-file" and then the path, by remembering the
        // argument before.
        if (previous == "--token-file" && arg == tokenFile) return true;
        // The 13 is the length of "--token-file=". The rest must equal the path exactly, so
        // "/a/token2" does not match "/a/token".
        if (arg.starts_with("--token-file=") && arg.substr(13) == tokenFile) return true;
        previous = arg;
        // The last argument may lack its closing NUL; it has been compared by now.
        if (nul == std::string_view::npos) break;
        cmdline.remove_prefix(nul + 1);
    }
    return false;
}

void stopLeftoverConnectors(const std::string& tokenFile, std::chrono::milliseconds killAfter,
                            const std::string& procDir) {
    const auto found = leftovers(procDir, tokenFile);
    // All are signalled before the first wait, so they shut down side by side.
    for (pid_t pid : found) ::kill(pid, SIGTERM);
    for (pid_t pid : found) {
        if (!waitEnded(procDir, pid, killAfter)) {
            // Still the same program? A pid freed and taken again in these
            // seconds would name another command line.
            auto cmdline =
                readSmallFile(joinPath(procDir, std::to_string(pid)) + "/cmdline", maxCmdline);
            if (cmdline && namesTokenFile(*cmdline, tokenFile)) ::kill(pid, SIGKILL);
            // SIGKILL does not take effect at once, so this waits again, up to the same limit,
            // before moving on.
            waitEnded(procDir, pid, killAfter);
        }
        logLine("Stopped a connector left running by an earlier start (pid " + std::to_string(pid) +
                ")");
    }
}

}  // namespace tui::tunnel

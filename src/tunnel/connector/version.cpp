#include "tunnel/connector/version.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/arch.h"
#include "base/log.h"
#include "base/paths.h"
#include "tunnel/connector/text.h"
#include "tunnel/process/app_files.h"
#include "tunnel/process/child.h"
#include "tunnel/process/deadline.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t maxVersionText = 100;
// Only the start of the output can matter; the rest is read and dropped so
// the child never blocks on a full pipe.
constexpr std::size_t keptOutput = 64 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

std::string cloudflaredVersion(const std::string& program, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto pipe = makePipe();
    if (!pipe) return unknownVersion;
    auto child = Child::spawn(program, {"--version"}, pipe->write.get(), pipe->write.get());
    pipe->write.reset();
    if (!child) return unknownVersion;

    std::string output;
    char buf[4096];
    for (;;) {
        if (!pollUntil(pipe->read.get(), POLLIN, deadline))
            return unknownVersion;  // ~Child kills it
        ssize_t r = ::read(pipe->read.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::size_t room = keptOutput - output.size();
        output.append(buf, static_cast<std::size_t>(r) < room ? static_cast<std::size_t>(r) : room);
    }

    auto status = child->waitUntil(deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return unknownVersion;

    std::string_view text = trimFields(output);
    if (text.size() > maxVersionText) text = text.substr(0, maxVersionText);
    return std::string(text);
}

VersionCache::VersionCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::string VersionCache::get(const std::string& program) {
    // Taken before a run: a file replaced during it differs next time.
    // The executable sits beside the launcher.
    const std::string executable = joinPath(program, "../" + std::string(thisArch.executable));
    Key key{program, FileIdentity::of(program), FileIdentity::of(executable)};
    std::unique_lock lock(mu_);
    for (;;) {
        if (key_ && *key_ == key && keptGeneration_ == generation_ &&
            (text_ != unknownVersion || now_() - ranAt_ < failedRetry))
            return text_;
        if (!running_) break;
        const std::uint64_t round = runs_;
        done_.wait(lock, [&] { return runs_ != round; });
    }
    running_ = true;
    const std::uint64_t generation = generation_;
    lock.unlock();
    // Nothing that others may change is run (app_files.h). A tightening
    // changes the files' change time: the key is the files after it.
    const AppFiles files = tightenAppFiles(program, ::geteuid());
    if (auto said = tightenedLine(files)) {
        logLine(*said);
        key = Key{program, FileIdentity::of(program), FileIdentity::of(executable)};
    }
    std::string text = files.unsafe.empty() ? cloudflaredVersion(program) : unknownVersion;
    lock.lock();
    key_ = std::move(key);
    keptGeneration_ = generation;
    text_ = text;
    ranAt_ = now_();
    running_ = false;
    ++runs_;
    done_.notify_all();
    return text;
}

void VersionCache::forget() {
    std::lock_guard lock(mu_);
    ++generation_;
}

}  // namespace tui::tunnel

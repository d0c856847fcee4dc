#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tui {
namespace {

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::unexpected<ReplaceError> stepError(ReplaceStep step, std::string_view what, int err) {
    return std::unexpected(ReplaceError{step, Error::fromErrno(what, err)});
}

}  // namespace

std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view content) {
    const std::string tmp = path + ".new";
    {
        // A leftover (an earlier write cut off, or a link planted by someone
        // who may write the directory) is never written through: it goes,
        // and the file is made anew, ours alone from its first byte.
        // A directory in its place stays, and the create fails on it.
        ::unlink(tmp.c_str());
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return stepError(ReplaceStep::write, "open " + tmp, errno);
        if (int err = writeAll(fd.get(), content.data(), content.size()))
            return stepError(ReplaceStep::write, "write " + tmp, err);
        if (::fsync(fd.get()) != 0) return stepError(ReplaceStep::write, "sync " + tmp, errno);
        // The umask may have taken bits away; the owner reads and writes.
        if (::fchmod(fd.get(), 0600) != 0) {
            int err = errno;
            fd.reset();
            ::unlink(tmp.c_str());
            return stepError(ReplaceStep::chmod, "chmod " + tmp, err);
        }
        if (::close(fd.release()) != 0) return stepError(ReplaceStep::write, "close " + tmp, errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return stepError(ReplaceStep::rename, "rename " + tmp, err);
    }
    // A failure here cannot be undone and the new file is in place, so it
    // is not reported.
    syncDir(dirOf(path));
    return {};
}

void syncDir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Expected<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::fromErrno("open " + path, errno));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::fromErrno("read " + path, errno));
        }
        if (r == 0) break;
        if (out.size() + static_cast<std::size_t>(r) > limit)
            return std::unexpected(Error::fromErrno("read " + path, EFBIG));
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

}  // namespace tui

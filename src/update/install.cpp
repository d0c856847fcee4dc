#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/client.h"
#include "tunnel/supervision/manager.h"
#include "update/executables.h"
#include "update/github.h"

namespace tui::update {

Expected<void> validateELF(const std::string& path, const Arch& arch) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
    unsigned char h[20];
    std::size_t got = 0;
    while (got < sizeof h) {
        ssize_t n = ::read(fd, h + got, sizeof h - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof h) return fail("download is not an executable");
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[5] != 1)
        return fail("download is not a little-endian Linux ELF");
    const unsigned elfClass = h[4];
    const unsigned machine = h[18] | (h[19] << 8);
    if (elfClass != arch.elfClass || machine != arch.elfMachine)
        return fail("download has the wrong " + std::string(arch.name) + " architecture");
    return {};
}

namespace {

constexpr std::int64_t maxReleaseSize = 150 * 1024 * 1024;
constexpr std::int64_t maxDownloadRead = maxReleaseSize + 1;
constexpr auto downloadDeadline = std::chrono::minutes(5);
constexpr std::size_t copyBuffer = 64 * 1024;
// The temporary downloads' names: this, then a random number.
constexpr std::string_view tempPrefix = ".cloudflared-update-";

// The name the executable to keep has until the installation succeeds.
std::string stagedPreviousName() {
    return std::string(previousName) + ".new";
}

// The temporary download: created new beside the target, removed on every
// path out unless it was renamed into place.
class TempFile {
  public:
    static Expected<TempFile> create(const std::string& dir) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::uint64_t r = 0;
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
                return fail("no random bytes");
            std::string path = joinPath(dir, std::string(tempPrefix) + std::to_string(r));
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) return TempFile(std::move(path), fd);
            if (errno != EEXIST) return std::unexpected(Error::fromErrno("open " + path, errno));
        }
        return fail("open " + dir + "/" + std::string(tempPrefix) + "*: file exists");
    }
    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
        o.path_.clear();
    }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    Expected<void> write(const char* p, std::size_t n) {
        if (int err = writeAll(fd_.get(), p, n))
            return std::unexpected(Error::fromErrno("write " + path_, err));
        return {};
    }
    Expected<void> syncAndClose() {
        if (::fsync(fd_.get()) != 0)
            return std::unexpected(Error::fromErrno("sync " + path_, errno));
        if (::close(fd_.release()) != 0)
            return std::unexpected(Error::fromErrno("close " + path_, errno));
        return {};
    }
    // After a rename there is nothing left to remove.
    void renamed() { path_.clear(); }

  private:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    UniqueFd fd_;
};

// The installed executable, kept under stagedPreviousName() (a hard link, or a
// copy where links are not possible) until the installation succeeds; then
// renamed over <previous>. Removed on every other path.
class StagedPrevious {
  public:
    static StagedPrevious stage(const std::string& target, const std::string& binDir) {
        StagedPrevious s(binDir);
        ::unlink(s.staged_.c_str());
        if (::link(target.c_str(), s.staged_.c_str()) == 0 || copyFile(target, s.staged_))
            s.ok_ = true;
        return s;
    }
    StagedPrevious(StagedPrevious&& o) noexcept
        : previous_(std::move(o.previous_)), staged_(std::move(o.staged_)), ok_(o.ok_) {
        o.ok_ = false;
    }
    ~StagedPrevious() {
        if (ok_) ::unlink(staged_.c_str());
    }
    // Without the replaced executable kept, an older ".previous" must not
    // stay: a rollback would put back a version from before it.
    void commit() {
        if (ok_ && ::rename(staged_.c_str(), previous_.c_str()) == 0) {
            ok_ = false;
            return;
        }
        ::unlink(previous_.c_str());
    }

  private:
    explicit StagedPrevious(const std::string& binDir)
        : previous_(joinPath(binDir, previousName)),
          staged_(joinPath(binDir, stagedPreviousName())) {}

    // A streamed copy, flushed, mode 0700; false (and nothing left) on failure.
    static bool copyFile(const std::string& from, const std::string& to) {
        UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return false;
        UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (!out) return false;
        auto buf = std::make_unique<char[]>(copyBuffer);
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(in.get(), buf.get(), copyBuffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (writeAll(out.get(), buf.get(), static_cast<std::size_t>(n)) != 0) {
                ok = false;
                break;
            }
        }
        ok = ok && ::fsync(out.get()) == 0;
        if (!ok) ::unlink(to.c_str());
        return ok;
    }

    std::string previous_;
    std::string staged_;
    bool ok_ = false;
};

bool digestMatches(std::string digest, const std::string& actualHex) {
    for (char& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view d = digest;
    if (d.starts_with("sha256:")) d.remove_prefix(7);
    return d.size() == 64 && d == actualHex;
}

}  // namespace

void removeLeftovers(const std::string& appDir, Leftovers which) {
    const std::string binDir = joinPath(appDir, "bin");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(binDir.c_str()), ::closedir);
    if (!dir) return;
    const std::string staged = stagedPreviousName();
    const std::string parked = std::string(previousName) + std::string(swapSuffix);
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        const bool download = name.starts_with(tempPrefix);
        const bool kept = name == staged || name == parked;
        // An installation still running holds its kept executable: only its
        // download may go (the process ends, it cannot finish).
        if (!download && !(kept && which == Leftovers::all)) continue;
        const std::string path = joinPath(binDir, std::string(name));
        // A restore cut off between its two renames: the parked executable
        // is the only copy of the one it took out, so it is the kept one.
        if (name == parked) {
            const std::string previous = joinPath(binDir, std::string(previousName));
            if (::access(previous.c_str(), F_OK) != 0 && errno == ENOENT &&
                ::rename(path.c_str(), previous.c_str()) == 0) {
                syncDir(binDir);
                logLine("Kept " + path + " from an unfinished restore as " + previous);
                continue;
            }
        }
        if (::unlink(path.c_str()) == 0) logLine("Removed unfinished update file " + path);
    }
}

Expected<void> installRelease(const tunnel::Manager& m, Cancel& cancel, const UpdateInfo& info,
                              bool keepReplaced) {
    const ReleaseAsset& asset = info.asset;
    if (asset.Size < 1 || asset.Size > maxReleaseSize) return fail("Invalid release size");
    const std::string binDir = joinPath(m.appDir(), "bin");
    const std::string target = joinPath(binDir, connectorName);

    auto tmp = TempFile::create(binDir);
    if (!tmp) return std::unexpected(Error::wrap("create update file", tmp.error()));

    auto options = updateHTTPClient(downloadDeadline);
    options.headers = {{"User-Agent", std::string(userAgent)}};
    net::HttpGet get(std::move(options), cancel);
    auto status = get.open(asset.BrowserDownloadURL);
    if (!status) return std::unexpected(Error::wrap("download update", status.error()));
    if (*status != 200) return fail("download returned HTTP " + std::to_string(*status));

    Sha256 sha;
    if (!sha.ok()) return fail("download update: sha256 unavailable");
    auto buf = std::make_unique<char[]>(copyBuffer);
    std::int64_t copied = 0;
    while (copied < maxDownloadRead) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(copyBuffer), maxDownloadRead - copied));
        auto n = get.read(buf.get(), want);
        if (!n) return std::unexpected(Error::wrap("download update", n.error()));
        if (*n == 0) break;
        if (auto w = tmp->write(buf.get(), *n); !w)
            return std::unexpected(Error::wrap("download update", w.error()));
        sha.update(buf.get(), *n);
        copied += static_cast<std::int64_t>(*n);
    }
    // On the open file, not by its name: what is made executable is what was
    // written (and the mode reaches the disk with the data).
    if (::fchmod(tmp->fd(), 0700) != 0)
        return std::unexpected(Error::fromErrno("chmod " + tmp->path(), errno));
    if (auto r = tmp->syncAndClose(); !r) return r;

    if (copied != asset.Size)
        return fail("download size mismatch: expected " + std::to_string(asset.Size) + ", got " +
                    std::to_string(copied));
    // The asset's own digest and the one its release notes list: each one
    // stated must match, so where both exist they agree.
    if (!asset.Digest.empty() || !asset.notesDigest.empty()) {
        const std::string actual = sha.hex();
        for (const std::string& stated : {asset.Digest, asset.notesDigest})
            if (!stated.empty() && !digestMatches(stated, actual))
                return fail("SHA-256 verification failed");
    }
    if (auto r = validateELF(tmp->path(), thisArch); !r) return r;
    // The executable in place now is kept for a rollback; it becomes the
    // ".previous" only once the new one is in place. One that never proved
    // itself leaves the older, proven ".previous" where it is.
    std::optional<StagedPrevious> previous;
    if (keepReplaced) previous.emplace(StagedPrevious::stage(target, binDir));
    if (::rename(tmp->path().c_str(), target.c_str()) != 0)
        return std::unexpected(Error::wrap(
            "activate update", Error::fromErrno("rename " + tmp->path() + " " + target, errno)));
    tmp->renamed();
    if (previous) previous->commit();
    // The rename itself survives a power cut only once the directory is on disk.
    syncDir(binDir);
    return {};
}

}  // namespace tui::update

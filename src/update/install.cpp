#include "update/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/manager.h"

namespace tui::update {

std::unique_lock<std::mutex> tryUpdateLock() {
    static std::mutex updateMu;
    return std::unique_lock<std::mutex>(updateMu, std::try_to_lock);
}

Expected<void> validateELF(const std::string& path, std::string_view arch) {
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
    if (arch == "amd64" && (elfClass != 2 || machine != 62))
        return fail("download has the wrong amd64 architecture");
    if (arch == "386" && (elfClass != 1 || machine != 3))
        return fail("download has the wrong x86 architecture");
    return {};
}

Expected<void> installRelease(const tunnel::Manager& m, net::Cancel& cancel,
                              const UpdateInfo& info) {
    (void)m;
    (void)cancel;
    (void)info;
    return fail("not built yet");
}

Expected<void> activateRelease(tunnel::Manager& m, net::Cancel& cancel, const UpdateInfo& info) {
    if (auto r = installRelease(m, cancel, info); !r) return r;
    clearCacheTime();
    m.stopProcess();
    m.requestRestart();
    return {};
}

}  // namespace tui::update

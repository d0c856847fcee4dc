// What tells one version of a file from another without reading it: device,
// inode, size, modification and change time. A file renamed in place of
// another has another inode; one rewritten in place, another change time.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tui {

struct FileIdentity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;

    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }

    // The file's identity now (links followed); nothing when it is not there.
    static std::optional<FileIdentity> of(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
};

}  // namespace tui

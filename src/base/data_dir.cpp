#include "base/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace tui {

Expected<void> makeDataDir(const std::string& dir) {
    std::string partial;
    std::size_t i = 0;
    while (i < dir.size()) {
        auto next = dir.find('/', i + 1);
        partial = dir.substr(0, next);
        i = next == std::string::npos ? dir.size() : next;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Error::fromErrno("mkdir " + partial, errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(Error::fromErrno("mkdir " + dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail("mkdir " + dir + ": not a directory");
    return {};
}

std::optional<std::string> tightenDataDir(const std::string& dir, uid_t self) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return "Data directory: " + Error::fromErrno("stat " + dir, errno).text();
    if (st.st_uid == self && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string found = "Data directory " + dir + " has owner uid " +
                              std::to_string(st.st_uid) + " and mode " + mode;
    if (::chmod(dir.c_str(), 0700) != 0)
        return found + "; " + Error::fromErrno("chmod " + dir, errno).text();
    return found + "; set to 0700";
}

}  // namespace tui

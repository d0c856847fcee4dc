#include "tunnel/process/app_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "base/arch.h"
#include "base/fd.h"
#include "base/paths.h"

namespace tui::tunnel {

namespace {

constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;

std::string describe(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "owner uid " + std::to_string(st.st_uid) + ", mode " + mode;
}

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One file: fine, tightened, or unsafe (with why).
void check(const std::string& path, uid_t self, AppFiles& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    // One we may not open (no read access) is looked at by its path; it
    // cannot be ours to change through a descriptor either way.
    const bool seen = fd ? ::fstat(fd.get(), &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (!seen || (st.st_mode & othersWrite) == 0) return;
    // On a read-only file system nobody writes it, whatever its mode says.
    struct statvfs fs {};
    if (fd && ::fstatvfs(fd.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return;
    if (fd && st.st_uid == self && ::fchmod(fd.get(), st.st_mode & 07777 & ~othersWrite) == 0) {
        out.tightened.push_back(path);
        return;
    }
    if (!out.unsafe.empty()) return;
    out.unsafe = path;
    out.unsafeWhy = describe(st);
}

}  // namespace

AppFiles tightenAppFiles(const std::string& launcher, uid_t self) {
    AppFiles out;
    const std::string bin = dirOf(launcher);
    for (const std::string& path : {bin, launcher, joinPath(bin, std::string(thisArch.executable))})
        check(path, self, out);
    return out;
}

std::optional<std::string> tightenedLine(const AppFiles& files) {
    if (files.tightened.empty()) return std::nullopt;
    std::string line = "App files: write access of group and others removed from ";
    for (std::size_t i = 0; i < files.tightened.size(); ++i) {
        if (i > 0) line += ", ";
        line += files.tightened[i];
    }
    return line;
}

std::string refusedLine(const AppFiles& files) {
    return "cloudflared not started: group or others may write " + files.unsafe + " (" +
           files.unsafeWhy + ")";
}

}  // namespace tui::tunnel

// What the service executes from the app directory: bin/, the launcher and
// the connector lose group and other write access where they are ours; one
// that stays writable by others is named, and nothing else is changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/arch.h"
#include "tunnel/process/app_files.h"

namespace tui::tunnel {
namespace {

namespace fs = std::filesystem;

// stat follows links, so a symlinked path reports its target's mode. The mask keeps the setuid,
// setgid and sticky bits beside the permissions, which lets a case see that 04757 becomes 04755
// and not 0755.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Each case builds its own temporary tree with exact modes, runs tightenAppFiles once, then checks
// the returned paths, the modes left on disk and the two message lines made from the result.
TEST(AppFiles, OursTightenedOthersNamed) {
    // Modes of bin/, the launcher and the connector (0: missing); whether
    // they are ours; then what follows.
    struct Case {
        const char* name;
        mode_t bin, launcher, connector;
        bool ours;
        // Compared as a whole vector, so the order counts: bin, then launcher, then connector.
        std::vector<std::string> tightened;  // of "bin", "launcher", "connector"
        const char* unsafe;                  // "" for none
        mode_t binAfter, launcherAfter, connectorAfter;
    };
    // Tightening clears only the bits in 022: 0777 becomes 0755, 04757 becomes 04755 and 0722
    // becomes 0700. Where the files are not ours, the modes after equal the modes before.
    const Case cases[] = {
        {"already tight", 0755, 0755, 0700, true, {}, "", 0755, 0755, 0700},
        {"group-writable launcher", 0755, 0775, 0755, true, {"launcher"}, "", 0755, 0755, 0755},
        {"all three, other bits kept",
         0777,
         04757,
         0722,
         true,
         {"bin", "launcher", "connector"},
         "",
         0755,
         04755,
         0700},
        {"connector not installed yet", 0755, 0755, 0, true, {}, "", 0755, 0755, 0},
        {"not ours but tight", 0755, 0755, 0755, false, {}, "", 0755, 0755, 0755},
        {"not ours and group-writable", 0755, 0775, 0775, false, {}, "launcher", 0755, 0775, 0775},
        {"bin/ not ours comes first", 0757, 0775, 0755, false, {}, "bin", 0757, 0775, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/app_files_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path root = tmpl, bin = root / "bin", launcher = bin / "cloudflared",
                       connector = bin / std::string(thisArch.executable);
        fs::create_directory(bin);
        std::ofstream(launcher) << "#!/bin/sh\n";
        if (c.connector != 0) std::ofstream(connector) << "elf";
        ASSERT_EQ(::chmod(launcher.c_str(), c.launcher), 0);
        if (c.connector != 0) {
            ASSERT_EQ(::chmod(connector.c_str(), c.connector), 0);
        }
        // chmod sets these exact bits, whereas the modes given at creation are reduced by the
        // umask.
        ASSERT_EQ(::chmod(bin.c_str(), c.bin), 0);
        // Another owner is played by asking for another user.
        const uid_t self = c.ours ? ::geteuid() : ::geteuid() + 1;

        // The files really belong to the test's user, so a chmod on them would succeed even in the
        // "not ours" cases. Unchanged modes there show that the decision rests on the uid passed
        // in.
        const AppFiles got = tightenAppFiles(launcher.string(), self);

        std::vector<std::string> want;
        for (const auto& t : c.tightened)
            want.push_back(t == "bin"        ? bin.string()
                           : t == "launcher" ? launcher.string()
                                             : connector.string());
        EXPECT_EQ(got.tightened, want);
        // Only "bin" and "launcher" are mapped to a path; a case that names the connector as
        // unsafe needs a branch here and in the mode chosen below.
        const std::string unsafe = std::string(c.unsafe) == "bin"        ? bin.string()
                                   : std::string(c.unsafe) == "launcher" ? launcher.string()
                                                                         : std::string();
        EXPECT_EQ(got.unsafe, unsafe);
        EXPECT_EQ(modeOf(bin), c.binAfter);
        EXPECT_EQ(modeOf(launcher), c.launcherAfter);
        if (c.connector != 0) {
            EXPECT_EQ(modeOf(connector), c.connectorAfter);
        }
        if (!unsafe.empty()) {
            char mode[8];
            // Four octal digits with a leading zero, so 0775 prints as "0775". The owner expected
            // in the text is the file's real one, not the uid passed as self.
            std::snprintf(mode, sizeof mode, "%04o",
                          static_cast<unsigned>(unsafe == bin ? c.bin : c.launcher));
            EXPECT_EQ(got.unsafeWhy, "owner uid " + std::to_string(::geteuid()) + ", mode " + mode);
            EXPECT_EQ(refusedLine(got), "cloudflared not started: group or others may write " +
                                            unsafe + " (" + got.unsafeWhy + ")");
        }
        // There is a line exactly when something was tightened. Its full text is checked only for
        // a single path; the case with three checks just that it exists.
        const auto line = tightenedLine(got);
        EXPECT_EQ(line.has_value(), !want.empty());
        if (line && want.size() == 1) {
            EXPECT_EQ(*line, "App files: write access of group and others removed from " + want[0]);
        }
        // Deleting the entries takes write and search access to bin/ itself, so the owner's access
        // is set first, whatever mode the case left.
        ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
        fs::remove_all(root);
    }
}

// The launcher in bin/ is a symlink to a file outside it. The result names the link's path, while
// the mode that changes, 0777 to 0755, is the target's.
TEST(AppFiles, LinkedLauncherTightensWhatItPointsTo) {
    char tmpl[] = "/tmp/app_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl, bin = root / "bin", real = root / "real-launcher";
    fs::create_directory(bin);
    std::ofstream(real) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
    fs::create_symlink(real, bin / "cloudflared");
    const AppFiles got = tightenAppFiles((bin / "cloudflared").string(), ::geteuid());
    EXPECT_EQ(got.tightened, std::vector<std::string>{(bin / "cloudflared").string()});
    EXPECT_EQ(modeOf(real), 0755u);
    fs::remove_all(root);
}

}  // namespace
}  // namespace tui::tunnel

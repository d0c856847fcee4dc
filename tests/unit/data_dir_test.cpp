// The data directory at start: made with its parents when missing; left
// alone when ours alone, else set to 0700 with one line that says what was
// found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/data_dir.h"

namespace tui {
namespace {

TEST(DataDir, TightenedUnlessOursAlone) {
    struct Case {
        mode_t mode;
        bool ours;
        mode_t after;
        const char* said;  // empty: nothing to log
    };
    const Case cases[] = {
        {0700, true, 0700, ""},
        {0755, true, 0755, ""},  // others may read and enter, not swap files
        {0500, true, 0500, ""},  // read only stays read only
        {0770, true, 0700, "mode 0770; set to 0700"},
        {0703, true, 0700, "mode 0703; set to 0700"},
        {01777, true, 0700, "mode 1777; set to 0700"},
        {0700, false, 0700, "mode 0700; set to 0700"},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/data_dir_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        // Another owner is played by asking for another user.
        const uid_t self = c.ours ? ::geteuid() : ::geteuid() + 1;
        auto said = tightenDataDir(dir, self);
        SCOPED_TRACE(said.value_or(""));
        if (*c.said == '\0') {
            EXPECT_FALSE(said) << std::oct << c.mode;
        } else {
            ASSERT_TRUE(said) << std::oct << c.mode;
            EXPECT_EQ(*said, "Data directory " + dir + " has owner uid " +
                                 std::to_string(::geteuid()) + " and " + c.said);
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.mode;
        std::filesystem::remove_all(dir);
    }
}

// Relative to a fresh directory: what is there before, the directory asked
// for, and the failure's text ("" for none; <root> stands for the directory).
TEST(DataDir, MadeWithItsParents) {
    struct Case {
        const char* name;
        const char* existingDir;   // made before, mode 0750 ("" for none)
        const char* existingFile;  // a plain file in the way ("" for none)
        const char* dir;
        const char* error;
    };
    const Case cases[] = {
        {"new, with its parents", "", "", "app/etc", ""},
        {"there already: used as it is", "app/etc", "", "app/etc", ""},
        {"a file in its place", "app", "app/etc", "app/etc",
         "mkdir <root>/app/etc: not a directory"},
        {"a file in a parent's place", "", "app", "app/etc",
         "mkdir <root>/app/etc: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/data_dir_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const std::string root = tmpl;
        if (*c.existingDir) {
            std::filesystem::create_directories(root + "/" + c.existingDir);
            ASSERT_EQ(::chmod((root + "/" + c.existingDir).c_str(), 0750), 0);
        }
        if (*c.existingFile) std::ofstream(root + "/" + c.existingFile) << "x";
        const std::string dir = root + "/" + c.dir;
        auto made = makeDataDir(dir);
        if (*c.error) {
            ASSERT_FALSE(made);
            std::string want = c.error;
            want.replace(want.find("<root>"), 6, root);
            EXPECT_EQ(made.error().text(), want);
        } else {
            ASSERT_TRUE(made) << made.error().text();
            struct stat st {};
            ASSERT_EQ(::stat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // Left as it was, or made 0700 (the umask may take from that).
            const mode_t mode = st.st_mode & 07777;
            if (*c.existingDir) {
                EXPECT_EQ(mode, 0750u);
            } else {
                EXPECT_EQ(mode & ~0700u, 0u) << std::oct << mode;
            }
        }
        std::filesystem::remove_all(root);
    }
}

}  // namespace
}  // namespace tui

// The data directory at start: left alone when ours alone, else set to 0700
// with one line that says what was found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace tui

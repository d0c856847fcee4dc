// Atomic replacement: whatever lies at "<path>.new" beforehand, the new file
// is made anew, ours alone, and nothing is written through a link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"

namespace tui {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

TEST_F(ReplaceFileTest, WhateverLiesAtNewIsReplacedNotFollowed) {
    enum class Planted { nothing, openFile, link, danglingLink };
    struct Case {
        const char* name;
        Planted planted;
    };
    const Case cases[] = {
        {"nothing", Planted::nothing},
        {"a longer file open to all", Planted::openFile},
        {"a link to another file", Planted::link},
        {"a link to a file not there yet", Planted::danglingLink},
    };
    const fs::path path = dir / "state";
    const fs::path tmp = dir / "state.new";
    const fs::path victim = dir / "victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        fs::remove(victim);
        if (c.planted != Planted::danglingLink) std::ofstream(victim) << "victim";
        if (c.planted == Planted::openFile) {
            std::ofstream(tmp) << std::string(100, 'x');
            fs::permissions(tmp, fs::perms::all);
        } else if (c.planted != Planted::nothing) {
            fs::create_symlink(victim, tmp);
        }

        ASSERT_TRUE(replaceFile(path, "secret\n"));
        EXPECT_EQ(readAll(path), "secret\n");
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        // A link's target is neither written nor made.
        if (c.planted == Planted::danglingLink)
            EXPECT_FALSE(fs::exists(victim));
        else
            EXPECT_EQ(readAll(victim), "victim");
    }
}

TEST_F(ReplaceFileTest, DirectoryAtNewFailsTheWrite) {
    const fs::path path = dir / "state";
    fs::create_directories(dir / "state.new" / "x");
    auto r = replaceFile(path, "secret\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ReplaceStep::write);
    EXPECT_EQ(r.error().error.sysErrno(), EEXIST);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir / "state.new" / "x"));
}

}  // namespace
}  // namespace tui

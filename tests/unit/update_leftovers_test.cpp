// What the sweep of bin/ removes: everything an installation or a restore
// left at start-up; at the end of the process, while an installation may
// still run, only its download, never the executable it keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "update/executables.h"
#include "update/install.h"

namespace tui::update {
namespace {

namespace fs = std::filesystem;

TEST(Leftovers, WhatEachSweepRemoves) {
    char tmpl[] = "/tmp/leftovers-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path bin = root / "bin";
    const std::string previous(previousName);
    const std::set<std::string> all = {"cloudflared",     std::string(connectorName),
                                       previous,          ".cloudflared-update-123",
                                       previous + ".new", previous + std::string(swapSuffix)};
    struct Case {
        Leftovers which;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {Leftovers::all, {"cloudflared", std::string(connectorName), previous}},
        {Leftovers::downloadsOnly,
         {"cloudflared", std::string(connectorName), previous, previous + ".new",
          previous + std::string(swapSuffix)}},
    };
    for (const auto& c : cases) {
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const auto& name : all) std::ofstream(bin / name) << name;
        ::testing::internal::CaptureStderr();
        removeLeftovers(root.string(), c.which);
        ::testing::internal::GetCapturedStderr();
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(bin)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, c.left);
    }
    fs::remove_all(root);
}

// A restore cut off after its first rename left the executable it took out
// only under the parking name: that one is kept, not removed.
TEST(Leftovers, AParkedExecutableWithoutAPreviousBecomesThePrevious) {
    char tmpl[] = "/tmp/leftovers-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const std::string previous(previousName);
    std::ofstream(bin / std::string(connectorName)) << "restored";
    std::ofstream(bin / (previous + std::string(swapSuffix))) << "taken out";
    ::testing::internal::CaptureStderr();
    removeLeftovers(root.string());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("from an unfinished restore"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(bin / (previous + std::string(swapSuffix))));
    std::ifstream kept(bin / previous);
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "taken out");
    fs::remove_all(root);
}

}  // namespace
}  // namespace tui::update

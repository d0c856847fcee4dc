// The connector history's file: its form, what a damaged one gives, and
// that it is written only when something changes.
#include "update/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tui::update {
namespace {

namespace fs = std::filesystem;

TEST(HistoryFile, EncodesAndDecodes) {
    struct Case {
        const char* name;
        HistoryState state;
        const char* text;
    };
    const Case cases[] = {
        {"empty", {}, "{}"},
        {"proven and kept",
         {.proven = "2026.8.2", .previous = "2026.8.2"},
         R"({"proven":"2026.8.2","previous":"2026.8.2"})"},
        {"rolled back",
         {.proven = "2026.8.2",
          .rolledBack = Rollback{"2026.9.0", "2026.8.2", "2026-09-01T03:00:00Z"}},
         R"({"proven":"2026.8.2","rolledBack":{"version":"2026.9.0","restored":"2026.8.2","at":"2026-09-01T03:00:00Z"}})"},
        {"rolled back, waiting for the restored one",
         {.rolledBack = Rollback{"2026.9.0", "2026.8.2", "2026-09-01T03:00:00Z", true}},
         R"({"rolledBack":{"version":"2026.9.0","restored":"2026.8.2","at":"2026-09-01T03:00:00Z","pending":true}})"},
        {"on probation, with digests",
         {.proven = "2026.8.2",
          .previous = "2026.8.2",
          .installedSha256 = "ab12",
          .previousSha256 = "cd34",
          .probation =
              ProbationRecord{"executable", "2026.9.0", "2026.8.2", "2026-09-01T02:58:00Z"}},
         R"({"proven":"2026.8.2","previous":"2026.8.2","installedSha256":"ab12","previousSha256":"cd34","probation":{"kind":"executable","version":"2026.9.0","restore":"2026.8.2","at":"2026-09-01T02:58:00Z"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeHistory(c.state), c.text);
        auto back = decodeHistory(c.text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.state);
    }
}

TEST(HistoryFile, RefusesWhatItDidNotWrite) {
    for (const char* text :
         {"", "[]", "{", R"({"proven":1})", R"({"rolledBack":"2026.9.0"})",
          R"({"rolledBack":{"restored":"2026.8.2"}})", R"({} {})",
          R"({"rolledBack":{"version":"2026.9.0","pending":1}})", R"({"installedSha256":5})",
          R"({"probation":"2026.9.0"})", R"({"probation":{"kind":"executable"}})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeHistory(text));
    }
    // Unknown members and nulls are left alone.
    auto h = decodeHistory(R"({"proven":"2026.8.2","previous":null,"later":true})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->proven, "2026.8.2");
}

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/history-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file() const { return dir / std::string(historyFile); }
    fs::path dir;
};

TEST_F(HistoryTest, WrittenOnlyWhenSomethingChanges) {
    History h(file().string());
    h.load();
    EXPECT_EQ(h.state(), HistoryState{});
    h.update([](HistoryState&) {});
    EXPECT_FALSE(fs::exists(file())) << "an idle service writes nothing";

    h.update([](HistoryState& s) { s.proven = "2026.8.2"; });
    struct stat first {};
    ASSERT_EQ(::stat(file().c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    // The same value again: the file is not replaced (a new inode if it were).
    h.update([](HistoryState& s) { s.proven = "2026.8.2"; });
    struct stat second {};
    ASSERT_EQ(::stat(file().c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);

    History again(file().string());
    again.load();
    EXPECT_EQ(again.state().proven, "2026.8.2");
}

TEST_F(HistoryTest, ADamagedFileGivesOneLineAndAnEmptyHistoryAndIsReplaced) {
    std::ofstream(file()) << "{\"proven\":";
    History h(file().string());
    ::testing::internal::CaptureStderr();
    h.load();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Invalid connector history"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(h.state(), HistoryState{});
    h.update([](HistoryState& s) { s.previous = "2026.8.2"; });
    History again(file().string());
    again.load();
    EXPECT_EQ(again.state().previous, "2026.8.2");
}

}  // namespace
}  // namespace tui::update

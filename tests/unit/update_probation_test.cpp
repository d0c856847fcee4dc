// The probation of a new connector against a real supervisor, with its times
// shrunk: a launcher script stands in for the connector, and it registers an
// edge connection only while the executable in place is the old one.
#include "update/probation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "elf_header.h"
#include "tunnel/manager.h"
#include "update/install.h"
#include "wait_until.h"

namespace tui::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A file with this build's ELF header, then its own name: what the rollback
// checks before it puts an executable back.
void writeExecutable(const fs::path& p) {
    std::ofstream(p, std::ios::binary)
        << elfHeader(thisArch.elfClass, 1, thisArch.elfMachine) << p.filename().string();
    fs::permissions(p, fs::perms::owner_all);
}

class ProbationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/probation-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(bin());
        fs::create_directories(root / "etc");
        std::ofstream(root / "etc" / "tunnel-token") << "eyJ" << std::string(60, 'a') << "\n";
        // Two executables of this machine tell the versions apart; only the old
        // connects. The launcher below never runs them, so a header will do.
        writeExecutable(bin() / "old");
        writeExecutable(bin() / "new");
        fs::copy_file(bin() / "old", target());
        std::ofstream(bin() / "cloudflared")
            << "#!/bin/sh\nd=$(dirname \"$0\")\n"
               "if cmp -s \"$d/"
            << thisArch.executable
            << "\" \"$d/old\"; then\n"
               "  echo 'INF Registered tunnel connection connIndex=0 connection=c0 event=0 "
               "ip=198.41.200.193 location=osl01 protocol=quic'\nfi\nexec sleep 100\n";
        fs::permissions(bin() / "cloudflared", fs::perms::owner_all);

        manager = std::make_unique<tunnel::Manager>(
            root.string(), (root / "etc").string(), (root / "etc" / "tunnel-token").string(),
            (bin() / "cloudflared").string(),
            tunnel::SupervisorTiming{.firstWait = 100ms, .killDelay = 500ms});
        probation = std::make_unique<Probation>(
            *manager,
            ProbationTiming{
                .period = 600ms, .startGrace = 300ms, .lockRetry = 50ms, .healthyWindow = 10s});
        ASSERT_TRUE(probation->start());
        supervisor = std::thread([this] { manager->supervise(); });
        ASSERT_TRUE(waitUntil([&] { return connected(); }));
    }
    void TearDown() override {
        probation->stop();
        manager->closeStop();
        manager->stopProcess();
        supervisor.join();
        fs::remove_all(root);
    }

    fs::path bin() const { return root / "bin"; }
    fs::path target() const { return bin() / std::string(thisArch.executable); }
    fs::path previous() const { return bin() / std::string(previousName); }
    bool connected() const { return !manager->snapshot().edges.empty(); }

    // What the installer does: the old executable kept beside the new one,
    // the probation begun, the connector restarted.
    void install(const char* executable) {
        fs::rename(target(), previous());
        fs::copy_file(bin() / executable, target());
        probation->begin("2026.8.2", "2026.9.0", manager->runs(), probation->tunnelHealthy());
        manager->stopProcess();
        manager->requestRestart();
    }

    fs::path root;
    std::unique_ptr<tunnel::Manager> manager;
    std::unique_ptr<Probation> probation;
    std::thread supervisor;
};

TEST_F(ProbationTest, ANewConnectorThatNeverConnectsIsRolledBack) {
    EXPECT_TRUE(probation->tunnelHealthy());
    install("new");
    ASSERT_TRUE(waitUntil([&] { return probation->rolledBack().has_value(); }));
    const Rollback rb = *probation->rolledBack();
    EXPECT_EQ(rb.version, "2026.9.0");
    EXPECT_EQ(rb.restored, "2026.8.2");
    EXPECT_TRUE(probation->rejected("2026.9.0"));
    EXPECT_FALSE(probation->rejected("2026.8.2"));
    EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
    EXPECT_FALSE(fs::exists(previous()));
    // The old connector runs again and connects.
    EXPECT_TRUE(waitUntil([&] { return connected(); }));
}

TEST_F(ProbationTest, NoRollbackWhenTheNewConnectorConnectsOrTheOwnerActs) {
    struct Case {
        const char* name;
        const char* executable;
        std::function<void(Probation&, tunnel::Manager&)> then;
    };
    const Case cases[] = {
        {"connects", "old", [](Probation&, tunnel::Manager&) {}},
        {"owner updates again", "new", [](Probation& p, tunnel::Manager&) { p.end(); }},
        {"owner saves a token", "new",
         [](Probation&, tunnel::Manager& m) {
             ASSERT_TRUE(m.saveToken("eyJ" + std::string(60, 'b')));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(target())) fs::rename(previous(), target());
        fs::remove(previous());
        install(c.executable);
        c.then(*probation, *manager);
        // Past the start grace and the period, with a margin.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(probation->rolledBack());
        EXPECT_EQ(bytes(target()), bytes(bin() / c.executable));
        EXPECT_TRUE(fs::exists(previous()));
        fs::remove(target());
    }
}

TEST_F(ProbationTest, AnUnhealthyTunnelIsNotWatched) {
    const auto runs = manager->runs();
    fs::rename(target(), previous());
    fs::copy_file(bin() / "new", target());
    probation->begin("2026.8.2", "2026.9.0", runs, false);
    manager->stopProcess();
    manager->requestRestart();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(probation->rolledBack());
    EXPECT_EQ(bytes(target()), bytes(bin() / "new"));
}

// The verdict falls while an update holds the update lock. A release check
// that finds nothing newer (the rejected version is the latest) replaces
// nothing, so the rollback comes once the lock is free; the owner's update
// ends the probation, so none comes.
TEST_F(ProbationTest, AVerdictDueWhileAnUpdateHoldsTheLockWaitsForIt) {
    struct Case {
        const char* name;
        bool ownerUpdates;
        const char* runningAfter;
    };
    const Case cases[] = {
        {"a check that installs nothing", false, "old"},
        {"the owner's update", true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install("new");
        {
            auto updating = tryUpdateLock();
            ASSERT_TRUE(updating.owns_lock());
            if (c.ownerUpdates) probation->end();
            // Past the start grace and the period, with a margin.
            std::this_thread::sleep_for(1500ms);
            EXPECT_FALSE(probation->rolledBack());
        }
        if (c.ownerUpdates) {
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(probation->rolledBack());
        } else {
            EXPECT_TRUE(waitUntil([&] { return probation->rolledBack().has_value(); }));
        }
        EXPECT_EQ(bytes(target()), bytes(bin() / c.runningAfter));
    }
}

}  // namespace
}  // namespace tui::update

// The probation of a new connector: its rule on given times, and the whole
// of it against a real supervisor with its times shrunk. A launcher script
// stands in for the connector, and it registers an edge connection only
// while the executable in place is the old one.
#include "update/probation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "elf_header.h"
#include "http/message.h"
#include "tunnel/endpoints/connector_settings.h"
#include "tunnel/supervision/manager.h"
#include "update/restore.h"
#include "update/updater.h"
#include "wait_until.h"

namespace tui::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* oldVersion = "2026.8.2";
constexpr const char* newVersion = "2026.9.0";

TEST(ProbationVerdict, DeadlineFollowsTheLatestStartWithinTenMinutesOfTheInstallation) {
    const ProbationTiming timing;  // the service's: 120 s, 10 s grace, 10 min at most
    const SteadyTime t0{};
    struct Case {
        const char* name;
        std::vector<std::chrono::seconds> starts;  // after the installation
        std::chrono::seconds deadline;
    };
    const Case cases[] = {
        {"never started: the grace and the period", {}, 130s},
        {"started once", {2s}, 122s},
        {"started again later", {2s, 100s}, 220s},
        {"crash loop past ten minutes", {2s, 100s, 300s, 590s}, 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v(t0, timing);
        for (auto s : c.starts) v.started(t0 + s);
        EXPECT_EQ(v.deadline(), t0 + c.deadline);
        EXPECT_FALSE(v.kept());
        v.connected();
        EXPECT_TRUE(v.kept());
    }
}

// After a restart of the service: a new period from the connector's first
// start, still bounded by ten minutes from the installation; a wall clock
// that moved back counts from the resumption.
TEST(ProbationVerdict, AResumedProbationStartsAgainWithinTheInstallationsTenMinutes) {
    const ProbationTiming timing;
    const SteadyTime resumedAt = SteadyTime{} + std::chrono::hours(24);
    struct Case {
        const char* name;
        std::chrono::system_clock::duration sinceInstall;  // wall time, at the resumption
        std::optional<std::chrono::seconds> start;         // after the resumption
        std::chrono::seconds deadline;                     // after the resumption
    };
    const Case cases[] = {
        {"a minute after, not started yet", 1min, {}, 130s},
        {"a minute after, started", 1min, 5s, 125s},
        {"nine minutes after: the installation's bound", 9min, 5s, 60s},
        {"past ten minutes: due at once", 15min, {}, -300s},
        {"the wall clock moved back", -1h, 5s, 125s},
        {"the wall clock moved back, never started", -1h, {}, 130s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v(installedOnSteady(resumedAt, c.sinceInstall), resumedAt, timing);
        if (c.start) v.started(resumedAt + *c.start);
        EXPECT_EQ(v.deadline(), resumedAt + c.deadline);
    }
}

// A token or settings change: refused at once; made through the tunnel,
// kept only once the page is reached through it after the first connection.
TEST(ProbationVerdict, RefusalsAndVisits) {
    const ProbationTiming timing;  // 120 s, 10 s grace, 5 min to visit
    const SteadyTime t0{};
    struct Case {
        const char* name;
        bool throughTunnel;
        std::function<void(Verdict&)> events;
        bool kept;
        std::optional<Failure> failure;
        std::chrono::seconds deadline;
    };
    const Case cases[] = {
        {"connects",
         false,
         [&](Verdict& v) { v.started(t0 + 2s), v.connected(t0 + 5s); },
         true,
         {},
         122s},
        {"refused", false,
         [&](Verdict& v) { v.started(t0 + 2s), v.refused(Failure::tokenRefused); }, false,
         Failure::tokenRefused, 0s},
        {"never connects", false, [&](Verdict& v) { v.started(t0 + 2s); }, false, {}, 122s},
        {"through the tunnel, connected, not yet visited", true,
         [&](Verdict& v) { v.started(t0 + 2s), v.connected(t0 + 30s); }, false, Failure::notVisited,
         330s},
        {"through the tunnel, visited",
         true,
         [&](Verdict& v) { v.started(t0 + 2s), v.connected(t0 + 30s), v.visited(); },
         true,
         {},
         122s},
        {"through the tunnel, a visit before the connection does not count", true,
         [&](Verdict& v) { v.started(t0 + 2s), v.visited(), v.connected(t0 + 30s); }, false,
         Failure::notVisited, 330s},
        {"refused after it connected", false,
         [&](Verdict& v) { v.connected(t0 + 5s), v.refused(Failure::argumentsRefused); }, false,
         Failure::argumentsRefused, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v(t0, timing, c.throughTunnel);
        c.events(v);
        EXPECT_EQ(v.kept(), c.kept);
        EXPECT_EQ(v.failure(), c.failure);
        if (!c.kept) {
            EXPECT_EQ(v.deadline(), t0 + c.deadline);
        }
    }
}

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
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/probation-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(bin());
        fs::create_directories(root / "etc");
        std::ofstream(root / "etc" / "tunnel-token") << token('a') << "\n";
        // Executables of this machine tell the versions apart; only the old
        // connects. The launcher below never runs them, so a header will do.
        writeExecutable(bin() / "old");
        writeExecutable(bin() / "new");
        writeExecutable(bin() / "newer");
        fs::copy_file(bin() / "old", target());
        std::ofstream(bin() / "cloudflared")
            << "#!/bin/sh\nd=$(dirname \"$0\")\n"
               "if [ \"$1\" = --version ]; then\n"
               "  cmp -s \"$d/"
            << thisArch.executable
            << "\" \"$d/old\" && echo 'cloudflared version "
               "2026.8.2' || echo 'cloudflared version 2026.9.0'; exit 0\nfi\n"
               "[ -e \"$d/offline\" ] && exec sleep 100\n"
               "case \" $* \" in\n"
               "  *' --protocol quic '*) exec sleep 100;;\n"
               "  *' --region '*) echo 'Incorrect Usage. flag provided but not defined: -region'; "
               "exit 0;;\n"
               "esac\n"
               "for a; do t=$a; done\n"
               "case $(head -c 4 \"$t\") in\n"
               "  eyJr) echo 'ERR Provided Tunnel token is not valid.'; exit 255;;\n"
               "  eyJq) exec sleep 100;;\n"
               "esac\n"
               "if cmp -s \"$d/"
            << thisArch.executable
            << "\" \"$d/old\"; then\n"
               "  echo 'INF Registered tunnel connection connIndex=0 connection=c0 event=0 "
               "ip=198.41.200.193 location=osl01 protocol=quic'\nfi\nexec sleep 100\n";
        fs::permissions(bin() / "cloudflared", fs::perms::owner_all);
        start();
    }
    void TearDown() override {
        stop();
        fs::remove_all(root);
    }

    // The service's start: the history read, the version in place told.
    void start() {
        manager = std::make_unique<tunnel::Manager>(
            root.string(), (root / "etc").string(), (root / "etc" / "tunnel-token").string(),
            (bin() / "cloudflared").string(),
            tunnel::SupervisorTiming{.firstWait = 100ms, .killDelay = 500ms});
        updater = std::make_unique<Updater>(*manager, root.string(), (root / "etc").string(),
                                            ProbationTiming{.period = 600ms,
                                                            .startGrace = 300ms,
                                                            .longest = 10s,
                                                            .lockRetry = 50ms,
                                                            .visitWindow = 800ms,
                                                            .recentConnection = 300ms},
                                            [this] { return metricsEdges.load(); });
        files = &updater->files();
        probation = &updater->probation();
        settings = std::make_unique<tunnel::ConnectorSettings>(*manager);
        settings->onSave([this](bool changed, const tunnel::ConnectorOptions& before, bool via) {
            updater->settingsSaved(changed, tunnel::encodeOptions(before), via);
        });
        updater->restoreSettingsWith([this](std::string_view t) { return settings->putBack(t); });
        files->history().load();
        files->reconcile();
        files->setInstalled(installedVersion);
        ASSERT_TRUE(updater->start());
        supervisor = std::thread([this] { manager->supervise(); });
    }
    void stop() {
        probation->stop();
        manager->closeStop();
        manager->stopProcess();
        supervisor.join();
    }

    static std::string token(char c) { return "eyJ" + std::string(60, c); }
    std::string savedToken() const {
        std::string t = bytes(root / "etc" / "tunnel-token");
        return t.substr(0, t.find('\n'));
    }
    fs::path bin() const { return root / "bin"; }
    fs::path target() const { return bin() / std::string(thisArch.executable); }
    fs::path previous() const { return bin() / std::string(previousName); }
    bool connected() const { return !manager->snapshot().edges.empty(); }
    HistoryState history() const { return files->history().state(); }
    // A rollback has written its rejection and, after its rename, ended
    // the probation's record.
    bool rolledBackDone() const {
        const HistoryState h = history();
        return h.rolledBack && !h.probation;
    }

    // What activateRelease does, without the download.
    void install(const char* executable, const char* version) {
        const bool keep = files->keepsReplaced(installedVersion);
        if (keep) {
            fs::remove(previous());
            fs::copy_file(target(), previous());
        }
        fs::remove(target());
        fs::copy_file(bin() / executable, target());
        updater->installed(installedVersion, version, keep);
        installedVersion = version;
    }
    // The old connector runs and has proven itself.
    void provenOld() {
        ASSERT_TRUE(waitUntil([&] { return connected(); }));
        ASSERT_TRUE(waitUntil([&] { return history().proven == oldVersion; }));
    }

    fs::path root;
    std::string installedVersion = oldVersion;
    std::atomic<std::int64_t> metricsEdges{0};
    std::unique_ptr<tunnel::Manager> manager;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<tunnel::ConnectorSettings> settings;
    Executables* files = nullptr;
    Probation* probation = nullptr;
    std::thread supervisor;
};

TEST_F(ProbationTest, ANewConnectorThatNeverConnectsIsRolledBackAndStaysRejected) {
    provenOld();
    install("new", newVersion);
    EXPECT_EQ(history().previous, oldVersion);
    ASSERT_TRUE(waitUntil([&] { return rolledBackDone(); }));
    const HistoryState h = history();
    EXPECT_EQ(h.rolledBack->version, newVersion);
    EXPECT_EQ(h.rolledBack->restored, oldVersion);
    EXPECT_TRUE(h.rejected(newVersion));
    EXPECT_EQ(h.proven, oldVersion);
    EXPECT_EQ(h.previous, "");
    EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(h.probation);
    // The old connector runs again and connects: the rejection stands.
    EXPECT_TRUE(waitUntil([&] { return connected(); }));
    ASSERT_TRUE(waitUntil([&] { return !history().rolledBack->pending; }));
    EXPECT_TRUE(history().rejected(newVersion));

    // A restart of the service forgets nothing.
    const HistoryState confirmed = history();
    stop();
    start();
    EXPECT_EQ(history(), confirmed);
}

// The service stops during a probation (a crash, a power cut): the next
// start resumes it from the history and rolls back; the rejection stands
// once the restored connector connects, and goes when it does not either.
TEST_F(ProbationTest, AProbationSurvivesARestart) {
    for (const bool networkBack : {true, false}) {
        SCOPED_TRACE(networkBack ? "the network is back" : "the network is still down");
        provenOld();
        install("new", newVersion);
        ASSERT_TRUE(history().probation);
        stop();
        EXPECT_TRUE(history().probation) << "kept for the next start";
        if (!networkBack) std::ofstream(bin() / "offline");
        ::testing::internal::CaptureStderr();
        start();
        EXPECT_TRUE(probation->active());
        ASSERT_TRUE(waitUntil([&] { return bytes(target()) == bytes(bin() / "old"); }));
        EXPECT_FALSE(history().probation);
        if (networkBack) {
            ASSERT_TRUE(waitUntil([&] { return !history().rolledBack->pending; }));
            EXPECT_TRUE(history().rejected(newVersion));
        } else {
            ASSERT_TRUE(waitUntil([&] { return !history().rolledBack; }));
            EXPECT_FALSE(history().rejected(newVersion));
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Probation of cloudflared 2026.9.0 resumed"), std::string::npos);
        EXPECT_EQ(said.find("the network was the cause") != std::string::npos, !networkBack)
            << said;
        fs::remove(bin() / "offline");
        installedVersion = oldVersion;
        stop();
        fs::remove(root / "etc" / std::string(historyFile));
        start();
    }
}

// A token saved while the tunnel was connected is watched: kept when a run
// of it connects (and, made through the tunnel, once the page is reached
// through it again); otherwise the previous token goes back, with its log
// line and hint, until a token is saved again.
TEST_F(ProbationTest, ATokenChangeOnProbation) {
    const std::string previousFile = (root / "etc" / "tunnel-token.previous").string();
    struct Case {
        const char* name;
        char token;  // 'c' connects, 'r' is refused, 'q' never registers
        bool throughTunnel;
        bool visit;                   // the page is read through the tunnel once connected
        const char* restoredBecause;  // nullptr: kept
    };
    const Case cases[] = {
        {"connects", 'c', false, false, nullptr},
        {"refused", 'r', false, false, "Cloudflare refused the new one"},
        {"never registers", 'q', false, false, "the new one did not connect within 0 s"},
        {"through the tunnel, confirmed", 'c', true, true, nullptr},
        {"through the tunnel, not confirmed", 'c', true, false,
         "the page was not reached through the tunnel again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provenOld();
        const std::string before = savedToken();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(updater->saveToken(token(c.token), c.throughTunnel));
        EXPECT_EQ(bytes(previousFile), before + "\n");
        ASSERT_TRUE(history().probation);
        EXPECT_EQ(history().probation->kind, "token");
        EXPECT_EQ(history().probation->throughTunnel, c.throughTunnel);
        auto t = updater->trial(false);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kind, ChangeKind::token);
        if (c.visit) {
            ASSERT_TRUE(waitUntil([&] { return connected(); }));
            ASSERT_TRUE(waitUntil([&] {
                auto now = updater->trial(false);
                return now && now->awaitingVisit;
            }));
            auto confirmed = updater->trial(true);
            ASSERT_TRUE(confirmed);
            EXPECT_TRUE(confirmed->confirmed);
        }
        ASSERT_TRUE(waitUntil([&] { return !probation->active(); }, 10s));
        ASSERT_TRUE(waitUntil([&] { return !history().probation; }));
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(previousFile));
        const auto hints = manager->snapshot().hints;
        const bool hinted = std::any_of(hints.begin(), hints.end(),
                                        [](auto& h) { return h.id == "token-restored"; });
        if (c.restoredBecause) {
            EXPECT_EQ(savedToken(), before);
            EXPECT_NE(
                said.find(std::string("Restored the previous tunnel token: ") + c.restoredBecause),
                std::string::npos)
                << said;
            ASSERT_TRUE(history().undone);
            EXPECT_EQ(history().undone->kind, "token");
            EXPECT_TRUE(hinted);
        } else {
            EXPECT_EQ(savedToken(), token(c.token));
            EXPECT_FALSE(history().undone);
            EXPECT_FALSE(hinted);
            EXPECT_EQ(said.find("Restored the previous"), std::string::npos) << said;
        }
        // A token saved again, even the same one, ends the hint.
        ASSERT_TRUE(updater->saveToken(savedToken(), false));
        const auto after = manager->snapshot().hints;
        EXPECT_FALSE(std::any_of(after.begin(), after.end(),
                                 [](auto& h) { return h.id == "token-restored"; }));
        EXPECT_FALSE(history().undone);
        ASSERT_TRUE(manager->saveToken(token('a')));
    }
}

// No probation for a token that mends a broken tunnel; one saved during a
// watch goes back to the token that last connected; a restart resumes it.
TEST_F(ProbationTest, TokenProbationsBeginAndResume) {
    const std::string previousFile = (root / "etc" / "tunnel-token.previous").string();
    provenOld();
    // The tunnel breaks (a token that never registers, saved unwatched)...
    ASSERT_TRUE(manager->saveToken(token('q')));
    std::this_thread::sleep_for(500ms);  // past the shrunk "recently connected"
    // ...and the owner mends it: nothing to watch.
    ASSERT_TRUE(updater->saveToken(token('c'), false));
    EXPECT_FALSE(probation->active());
    EXPECT_FALSE(fs::exists(previousFile));
    ASSERT_TRUE(waitUntil([&] { return connected(); }));

    // Two saves in a row: the one to go back to is the one that connected.
    ASSERT_TRUE(updater->saveToken(token('q'), false));
    ASSERT_TRUE(updater->saveToken(token('q') + "z", false));
    EXPECT_EQ(bytes(previousFile), token('c') + "\n");

    // A restart in the middle resumes the watch, and it falls.
    stop();
    EXPECT_TRUE(history().probation);
    ::testing::internal::CaptureStderr();
    start();
    EXPECT_TRUE(probation->active());
    ASSERT_TRUE(waitUntil([&] { return savedToken() == token('c'); }, 10s));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Probation of the new tunnel token resumed"), std::string::npos) << said;
    EXPECT_NE(said.find("Restored the previous tunnel token: the new one did not connect"),
              std::string::npos)
        << said;
    // The hint is kept across a restart too, until a token is saved.
    stop();
    start();
    const auto hints = manager->snapshot().hints;
    EXPECT_TRUE(
        std::any_of(hints.begin(), hints.end(), [](auto& h) { return h.id == "token-restored"; }));
}

// Connector settings changed while the tunnel was up are watched the same
// way: a protocol the network blocks, arguments the connector refuses, and
// a change through the tunnel that the page never confirms are undone.
TEST_F(ProbationTest, ASettingsChangeOnProbation) {
    struct Case {
        const char* name;
        const char* body;
        bool throughTunnel;
        const char* restoredBecause;  // nullptr: kept
    };
    const Case cases[] = {
        {"HTTP/2 connects", R"({"protocol":"http2"})", false, nullptr},
        {"QUIC never registers", R"({"protocol":"quic"})", false,
         "the new ones did not connect within 0 s"},
        {"refused at once", R"({"region":"us"})", false,
         "cloudflared did not accept its arguments with the new ones"},
        {"through the tunnel, never confirmed", R"({"protocol":"http2"})", true,
         "the page was not reached through the tunnel again"},
    };
    auto put = [&](std::string body, bool throughTunnel) {
        http::Request r;
        r.method = "PUT";
        r.remoteAddr = "127.0.0.1:40000";
        r.headers.push_back({"Content-Type", "application/json"});
        if (throughTunnel) r.headers.push_back({"Cf-Connecting-IP", "203.0.113.7"});
        r.body = std::move(body);
        http::Response w;
        tunnel::handleConnectorSettings(*settings, r, w);
        return w.status;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provenOld();
        const tunnel::ConnectorOptions before = manager->connectorOptions();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(put(c.body, c.throughTunnel), 200);
        ASSERT_TRUE(history().probation);
        EXPECT_EQ(history().probation->kind, "settings");
        EXPECT_EQ(history().probation->restore, tunnel::encodeOptions(before));
        ASSERT_TRUE(waitUntil([&] { return !probation->active() && !history().probation; }, 10s));
        const std::string said = ::testing::internal::GetCapturedStderr();
        const auto hints = manager->snapshot().hints;
        const bool hinted = std::any_of(hints.begin(), hints.end(),
                                        [](auto& h) { return h.id == "settings-restored"; });
        if (c.restoredBecause) {
            EXPECT_EQ(manager->connectorOptions(), before);
            EXPECT_NE(said.find(std::string("Restored the previous connector settings: ") +
                                c.restoredBecause),
                      std::string::npos)
                << said;
            ASSERT_TRUE(history().undone);
            EXPECT_EQ(history().undone->kind, "settings");
            EXPECT_TRUE(hinted);
        } else {
            EXPECT_NE(manager->connectorOptions(), before);
            EXPECT_FALSE(hinted);
        }
        // Back to the defaults for the next case, unwatched: the hint goes.
        ASSERT_EQ(put(R"({"protocol":"auto","region":""})", false), 200);
        probation->end();
        EXPECT_FALSE(history().undone);
    }
}

// What ends a probation and what does not: a connection or a metrics count
// keeps the new connector; the owner ends it only by changing something.
TEST_F(ProbationTest, KeptOrRolledBack) {
    struct Case {
        const char* name;
        const char* executable;
        std::function<void(ProbationTest&)> then;
        bool rolledBack;
    };
    const Case cases[] = {
        {"connects", "old", [](ProbationTest&) {}, false},
        {"the metrics count one at the deadline", "new",
         [](ProbationTest& t) { t.metricsEdges = 1; }, false},
        {"the owner saves another token", "new",
         [](ProbationTest& t) { ASSERT_TRUE(t.updater->saveToken(token('b'), false)); }, false},
        {"the owner saves the same token", "new",
         [](ProbationTest& t) { ASSERT_TRUE(t.updater->saveToken(t.savedToken(), false)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provenOld();
        metricsEdges = 0;
        install(c.executable, newVersion);
        c.then(*this);
        if (c.rolledBack) {
            EXPECT_TRUE(waitUntil([&] { return rolledBackDone(); }));
            EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
        } else {
            // Past the start grace and the period, with a margin.
            std::this_thread::sleep_for(1500ms);
            EXPECT_FALSE(history().rolledBack);
            EXPECT_EQ(bytes(target()), bytes(bin() / c.executable));
            EXPECT_EQ(bytes(previous()), bytes(bin() / "old"));
        }
        // Back to the old connector for the next case.
        fs::remove(previous());
        fs::remove(target());
        fs::copy_file(bin() / "old", target());
        files->recordInstall(newVersion, oldVersion, false);
        installedVersion = oldVersion;
        manager->restart();
        metricsEdges = 0;
    }
}

// An installation over a connector that never proved itself keeps the older,
// proven `.previous`, and its probation falls back on that one.
TEST_F(ProbationTest, AnInstallDuringAProbationKeepsTheProvenPrevious) {
    provenOld();
    install("new", newVersion);
    install("newer", "2026.10.0");
    EXPECT_EQ(bytes(previous()), bytes(bin() / "old"));
    EXPECT_EQ(history().previous, oldVersion);
    ASSERT_TRUE(waitUntil([&] { return rolledBackDone(); }));
    EXPECT_EQ(history().rolledBack->version, "2026.10.0");
    EXPECT_EQ(history().rolledBack->restored, oldVersion);
    EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
}

// The version in place could not be asked at start-up (a --version run that
// overran on a loaded box): the installation's own check names it.
TEST_F(ProbationTest, AVersionUnknownAtStartIsNamedByTheInstallation) {
    stop();
    fs::remove(root / "etc" / std::string(historyFile));
    installedVersion = "0.0.0";
    start();
    ASSERT_TRUE(waitUntil([&] { return connected(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(history().proven, "");
    installedVersion = oldVersion;  // what the installation's check read
    install("new", newVersion);
    EXPECT_EQ(history().proven, oldVersion);
    EXPECT_EQ(bytes(previous()), bytes(bin() / "old"));
    EXPECT_TRUE(waitUntil([&] { return rolledBackDone(); }));
}

TEST_F(ProbationTest, NothingProvenIsNothingToFallBackOn) {
    provenOld();
    // A version put in place by hand that never connects.
    fs::remove(target());
    fs::copy_file(bin() / "new", target());
    installedVersion = "2026.8.3";
    files->setInstalled(installedVersion);
    manager->restart();
    std::this_thread::sleep_for(300ms);
    install("newer", newVersion);
    EXPECT_FALSE(probation->active());
    EXPECT_FALSE(fs::exists(previous()));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(history().rolledBack);
    EXPECT_EQ(bytes(target()), bytes(bin() / "newer"));
}

// The owner's restore: refused while nothing is kept and while an update
// runs; otherwise the two executables trade places, the probation ends and
// the version taken out is rejected.
TEST_F(ProbationTest, TheOwnersRestore) {
    auto restore = [&] {
        http::Request r;
        r.method = "POST";
        http::Response w;
        handleRestore(*updater, r, w);
        return std::pair(w.status, w.body);
    };
    EXPECT_EQ(restore(),
              std::pair(409, std::string("{\"error\":\"No previous version is kept\"}\n")));
    provenOld();
    install("new", newVersion);
    {
        auto updating = updater->tryLock();
        EXPECT_EQ(restore(),
                  std::pair(409, std::string("{\"error\":\"An update is already running\"}\n")));
    }
    EXPECT_EQ(restore(), std::pair(200, std::string("{\"ok\":true,\"version\":\"2026.8.2\"}\n")));
    EXPECT_FALSE(probation->active());
    EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
    EXPECT_EQ(bytes(previous()), bytes(bin() / "new"));
    const HistoryState h = history();
    EXPECT_EQ(h.previous, newVersion);
    ASSERT_TRUE(h.rolledBack);
    EXPECT_EQ(h.rolledBack->version, newVersion);
    EXPECT_EQ(h.rolledBack->restored, oldVersion);
    EXPECT_EQ(files->keptVersion(), newVersion);
    // A rejected version is nothing a probation falls back on.
    EXPECT_FALSE(files->previousProven());
    EXPECT_TRUE(waitUntil([&] { return connected(); }));
}

// The verdict falls while an update holds the update lock. A release check
// that finds nothing newer replaces nothing, so the rollback comes once the
// lock is free; an installation in that time begins a new probation.
TEST_F(ProbationTest, AVerdictDueWhileAnUpdateHoldsTheLockWaitsForIt) {
    provenOld();
    install("new", newVersion);
    {
        auto updating = updater->tryLock();
        ASSERT_TRUE(updating.owns_lock());
        // Past the start grace and the period, with a margin.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(history().rolledBack);
    }
    EXPECT_TRUE(waitUntil([&] { return rolledBackDone(); }));
    EXPECT_EQ(bytes(target()), bytes(bin() / "old"));
}

}  // namespace
}  // namespace tui::update

// Why the tunnel is down, in the owner's words: a recogniser of the
// connector's known complaints and the board of the conditions seen in the
// current trouble.
//
// `hintRules` is the one table of what is recognised: each row names a
// condition and the stable fragments of the connector's own text that show
// it (all of `allOf` and, when given, one of `anyOf`). A new connector
// message is one row. `recognise` reads a whole output line as the connector
// wrote it (before the 500-byte cut) and keeps nothing of it but the row and
// a short detail, cleaned like every connector text, so no token survives.
//
// The board counts each condition (first and last seen, how often). Errors
// and warnings end when an edge connection registers (`origin-unreachable`
// also after 10 minutes without a new line); `info` ends with the run. It
// tells one story: where TCP to the edge fails as well, the QUIC hint gives
// way to that one, and only the QUIC hint of a run that does not already use
// HTTP/2 offers the switch (`action`). The board has no lock: the manager
// keeps it under its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tui::tunnel {

enum class Severity { error, warning, info };
std::string_view severityName(Severity s);

// What a detail is made of, beside the row's match.
enum class HintDetail {
    none,
    originService,  // the line's `originService` field
    portHolder,     // the process holding the metrics port, where /proc tells
    exitText,       // how the run ended (set by the board)
    line,           // the line itself
};

struct HintRule {
    std::string_view id;
    Severity severity;
    std::array<std::string_view, 2> allOf;  // every one must occur; empty slots unused
    std::array<std::string_view, 4> anyOf;  // one must occur, when any is given
    HintDetail detail = HintDetail::none;
    // Non-zero: the line only counts when its run then ends with this exit
    // status (the launcher's "not found" before its 127).
    int exitStatus = 0;
};

std::span<const HintRule> hintRules();

struct Recognised {
    const HintRule* rule = nullptr;
    std::string detail;  // cleaned, at most maxHintDetail bytes
};

inline constexpr std::size_t maxHintDetail = 200;

// The first row that the line shows, or nothing (most lines).
std::optional<Recognised> recognise(std::string_view rawLine);

// The protocol a run says it uses, from "Initial protocol <p>" and
// "Switching to fallback protocol <p>"; nothing for other lines.
std::optional<std::string_view> runProtocol(std::string_view line);

// The condition of a start refused for a file others may write.
inline constexpr std::string_view appFileWritable = "app-file-writable";

// The one action a hint may offer: the page's button that saves HTTP/2.
inline constexpr std::string_view useHttp2Action = "use-http2";

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Hint {
    std::string id;
    Severity severity = Severity::error;
    WallTime since{};
    std::int64_t count = 0;
    std::string detail;
    std::string action;  // empty, or useHttp2Action
};

class HintBoard {
  public:
    // `origin-unreachable` ends after this long without a new line.
    static constexpr auto originQuiet = std::chrono::minutes(10);
    // A run that ends sooner than this is a failed start; three in a row
    // raise `connector-exits`.
    static constexpr auto shortRun = std::chrono::seconds(10);
    static constexpr int shortRunsToRaise = 3;

    void seen(const Recognised& r, WallTime wall, SteadyTime steady);
    // An edge connection registered: errors and warnings end.
    void edgeRegistered();
    // A start of the connector refused because group or others may write a
    // file it would run (app_files.h), named in `detail`; it lasts until a
    // start goes ahead (startAllowed).
    void startRefused(std::string detail, WallTime wall, SteadyTime steady);
    void startAllowed();
    // The listener on the metrics port is not the current run's (held by
    // `holder`, where /proc tells): `metrics-port-busy`, as when the
    // connector says it cannot listen there. The verdict is the run's, so
    // the hint stays until the run ends, whatever registers meanwhile.
    void listenerForeign(std::string holder, WallTime wall, SteadyTime steady);
    // The protocol the current run uses (runProtocol), until another says.
    void protocolSeen(std::string_view protocol) { protocol_ = protocol; }
    // The run ended: `waitStatus` as waitpid gives it (or -1 when unknown),
    // `exitText` the cleaned words for it, `ranFor` how long it ran,
    // `stopped` whether we had asked it to end. A short run that ends with
    // status 0 unasked (a connector refusing its arguments) is a failed
    // start like any other.
    void runEnded(int waitStatus, std::string_view exitText, std::chrono::nanoseconds ranFor,
                  bool stopped, WallTime wall, SteadyTime steady);
    // The conditions in force: errors first, then warnings, then info, each
    // by first sighting.
    std::vector<Hint> active(SteadyTime steady) const;

  private:
    struct Entry {
        Hint hint;
        SteadyTime last{};
        bool untilRunEnds = false;  // a condition of the whole run, not of its lines
    };
    void raise(std::string_view id, Severity severity, std::string detail, WallTime wall,
               SteadyTime steady);
    bool errorActive() const;

    std::vector<Entry> entries_;
    std::optional<Recognised> pendingExit_;  // a line that counts only with its exit status
    int shortRuns_ = 0;
    std::string protocol_;  // of the latest run that said, or empty
};

}  // namespace tui::tunnel

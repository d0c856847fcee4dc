// The connector's history, kept on disk (`connector-history.json` in the data
// directory): the version of the last executable that held an edge
// connection (`proven`), the version of the executable kept beside it as
// `.previous`, the last rollback (`rolledBack`), the SHA-256 of both
// executables, the probation running now and the last token or settings
// change it undid. The probation, the owner's
// restore and the automatic updater decide from it, so a restart of the
// service forgets nothing; the digests let the start tell a label that a
// power cut left stale from the file it names (executables.h).
//
// The file is replaced atomically (0600) and only when something in it
// changes: an idle service writes nothing. An unreadable or invalid file
// gives one log line and an empty history, and is replaced at the next
// change. One mutex guards the state; it is held across the file's write, so
// changes land in the file in the order they were made.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tui::update {

inline constexpr std::string_view historyFile = "connector-history.json";

struct Rollback {
    std::string version;   // the rejected version
    std::string restored;  // the version running again
    std::string at;        // UTC, RFC 3339, "Z"
    // Until the restored executable holds a connection: if it does not
    // either, the network failed, not the release, and the rejection goes.
    bool pending = false;

    bool operator==(const Rollback&) const = default;
};

// The kinds of change a probation record (and an undone change) names.
inline constexpr std::string_view executableKind = "executable";
inline constexpr std::string_view tokenKind = "token";
inline constexpr std::string_view settingsKind = "settings";

// A probation that a restart resumes.
struct ProbationRecord {
    std::string kind;     // what changed: "executable", "token" or "settings"
    std::string version;  // the version on probation (an executable's)
    std::string restore;  // what goes back when it fails (a token stays in its own file)
    std::string at;       // when the change was made: UTC, RFC 3339, "Z"
    // Made through the tunnel: kept only once the page is reached through it again.
    bool throughTunnel = false;

    bool operator==(const ProbationRecord&) const = default;
};

// The last token or settings change that its probation undid, until the
// owner saves that kind again (an executable's is `rolledBack`).
struct Undone {
    std::string kind;  // "token" or "settings"
    std::string why;   // the reason the log gave
    std::string at;    // UTC, RFC 3339, "Z"

    bool operator==(const Undone&) const = default;
};

struct HistoryState {
    std::string proven{};    // last version that held an edge connection; empty: none known
    std::string previous{};  // version of the kept `.previous`; empty: none kept
    std::optional<Rollback> rolledBack{};
    std::string installedSha256{};  // of the executable in place; lower-case hex
    std::string previousSha256{};   // of `.previous`
    std::optional<ProbationRecord> probation{};
    std::optional<Undone> undone{};

    bool operator==(const HistoryState&) const = default;
    // Whether `version` was taken out (by a rollback or the owner) and no
    // installation came since.
    bool rejected(std::string_view version) const {
        return rolledBack && rolledBack->version == version;
    }
};

// The file's text: one compact object, members in the order above, the
// empty ones left out.
std::string encodeHistory(const HistoryState& h);
Expected<HistoryState> decodeHistory(std::string_view text);

class History {
  public:
    explicit History(std::string path);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Reads the file; a missing one is an empty history without a word.
    void load();
    HistoryState state() const;
    // Applies `change`; writes the file when the state differs afterwards.
    // A failed write is logged; the state in memory keeps the change.
    void update(const std::function<void(HistoryState&)>& change);

  private:
    const std::string path_;
    mutable std::mutex mu_;  // guards state_ and the file
    HistoryState state_;
};

}  // namespace tui::update

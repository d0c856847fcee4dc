#include "tunnel/connector/hints.h"

#include <sys/wait.h>

#include <algorithm>
#include <functional>

#include "tunnel/connector/listener_owner.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/connector/text.h"

namespace tui::tunnel {

namespace {

using enum Severity;

// The connector's own words (and its launcher's), matched as fragments. One
// line may fit several rows; the first wins, so the more telling comes first
// (a QUIC dial that fails on a certificate is the clock).
constexpr HintRule rules[] = {
    {"token-invalid", error, {"Provided Tunnel token is not valid"}, {}},
    {"tunnel-unauthorized", error, {"Unauthorized: Invalid tunnel secret"}, {}},
    {"tunnel-unauthorized", error, {"Unauthorized: Failed to get tunnel"}, {}},
    {"tunnel-unauthorized", error, {"Register tunnel error from server side", "Unauthorized"}, {}},
    {"clock-wrong",
     error,
     {},
     {"certificate has expired or is not yet valid", "certificate is not yet valid"}},
    // "Unable to lookup protocol percentage." is a warning about one TXT
    // lookup, not a failure to resolve.
    {"dns-failed", error, {"edge discovery: error looking up Cloudflare edge IPs"}, {}},
    // Rows of the connectivity pre-check table (2026.5 on). The structured
    // "precheck ... status=fail" lines after it say the same again and match
    // nothing; the Cloudflare API row's failure is no tunnel fault.
    {"dns-failed", error, {"DNS Resolution", "FAIL"}, {}},
    {"origin-unreachable",
     warning,
     {"Unable to reach the origin service"},
     {},
     HintDetail::originService},
    {"quic-blocked",
     error,
     {},
     {"failed to dial to edge with quic", "Failed to dial a quic connection",
      "Failed to create new quic connection"}},
    {"quic-blocked", error, {"UDP Connectivity", "FAIL"}, {}},
    {"edge-unreachable", error, {"TCP Connectivity", "FAIL"}, {}},
    {"edge-unreachable",
     error,
     {":7844", "tcp "},
     {"connection refused", "i/o timeout", "no route to host", "network is unreachable"}},
    {"metrics-port-busy",
     error,
     {"address already in use", "127.0.0.1:38084"},
     {},
     HintDetail::portHolder},
    // The launcher's shell, when the connector beside it is missing: dash and
    // busybox say "not found", bash "No such file or directory"; then 127.
    {"connector-missing",
     error,
     {"cloudflared"},
     {"not found", "No such file or directory"},
     HintDetail::none,
     127},
    {"udp-buffer", info, {"failed to sufficiently increase receive buffer size"}, {}},
    // Releases before 2026.5.0, given --post-quantum with --protocol http2:
    // "Couldn't start tunnel error=..." and the error alone, then status 1.
    {"post-quantum-http2", error, {"post-quantum is only supported with the quic transport"}, {}},
    // On standard output, with its help and status 0: a connector older than
    // the --token-file flag, or one that refuses another of its arguments.
    {"connector-too-old",
     error,
     {"Incorrect Usage.", "flag provided but not defined: -token-file"},
     {}},
    {"connector-arguments", error, {"Incorrect Usage."}, {}, HintDetail::line},
};

constexpr std::string_view connectorExits = "connector-exits";
constexpr std::string_view metricsPortBusy = "metrics-port-busy";

// Each fragment's skip table is built once; a line costs a few jumps per
// fragment, not a pass per fragment.
using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;

struct Compiled {
    std::vector<Searcher> allOf, anyOf;
};

Searcher searcherFor(std::string_view s) {
    return Searcher(s.begin(), s.end());
}

const std::vector<Compiled>& compiled() {
    static const std::vector<Compiled> table = [] {
        std::vector<Compiled> out;
        for (const auto& rule : rules) {
            Compiled c;
            for (auto s : rule.allOf)
                if (!s.empty()) c.allOf.push_back(searcherFor(s));
            for (auto s : rule.anyOf)
                if (!s.empty()) c.anyOf.push_back(searcherFor(s));
            out.push_back(std::move(c));
        }
        return out;
    }();
    return table;
}

bool occurs(std::string_view line, const Searcher& s) {
    return std::search(line.begin(), line.end(), s) != line.end();
}

bool matches(std::string_view line, const Compiled& c) {
    for (const auto& s : c.allOf)
        if (!occurs(line, s)) return false;
    if (c.anyOf.empty()) return true;
    return std::any_of(c.anyOf.begin(), c.anyOf.end(),
                       [&](const Searcher& s) { return occurs(line, s); });
}

// Cleaned like every connector text (a token becomes "[token skjult]"), then
// kept short.
std::string shortDetail(std::string_view text) {
    std::string cleaned = sanitizeMessage(text);
    if (cleaned.size() > maxHintDetail) cleaned.resize(maxHintDetail);
    return cleaned;
}

std::string detailOf(HintDetail kind, std::string_view line) {
    switch (kind) {
        case HintDetail::originService: {
            // Fields past the 500-byte cut are still read: the line is whole.
            auto fields = logFields(line);
            auto it = fields.find("originService");
            return it == fields.end() ? std::string() : shortDetail(it->second);
        }
        case HintDetail::portHolder:
            return portHolder(metricsPort);
        case HintDetail::line:
            return shortDetail(trimSpace(line));
        case HintDetail::none:
        case HintDetail::exitText:
            break;
    }
    return {};
}

}  // namespace

std::string_view severityName(Severity s) {
    switch (s) {
        case error:
            return "error";
        case warning:
            return "warning";
        case info:
            return "info";
    }
    return "error";
}

std::span<const HintRule> hintRules() {
    return rules;
}

std::optional<Recognised> recognise(std::string_view rawLine) {
    const auto& c = compiled();
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (!matches(rawLine, c[i])) continue;
        return Recognised{&rules[i], detailOf(rules[i].detail, rawLine)};
    }
    return std::nullopt;
}

std::optional<std::string_view> runProtocol(std::string_view line) {
    // One search per line: both sayings end in "protocol ".
    static const Searcher protocolWord = searcherFor("protocol ");
    const auto it = std::search(line.begin(), line.end(), protocolWord);
    if (it == line.end()) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(it - line.begin());
    const std::string_view before = line.substr(0, at);
    if (!before.ends_with("Initial ") && !before.ends_with("Switching to fallback "))
        return std::nullopt;
    auto words = splitFields(line.substr(at + 9));
    if (words.empty()) return std::nullopt;
    return words.front();
}

void HintBoard::raise(std::string_view id, Severity severity, std::string detail, WallTime wall,
                      SteadyTime steady) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.hint.id == id; });
    if (it == entries_.end()) {
        entries_.push_back({Hint{std::string(id), severity, wall, 0, {}, {}}, steady});
        it = entries_.end() - 1;
    }
    ++it->hint.count;
    it->last = steady;
    // The latest detail says most about the trouble now.
    if (!detail.empty()) it->hint.detail = std::move(detail);
}

bool HintBoard::errorActive() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.hint.severity == error && e.hint.id != connectorExits;
    });
}

void HintBoard::seen(const Recognised& r, WallTime wall, SteadyTime steady) {
    if (r.rule->exitStatus != 0) {
        pendingExit_ = r;
        return;
    }
    raise(r.rule->id, r.rule->severity, r.detail, wall, steady);
}

void HintBoard::edgeRegistered() {
    std::erase_if(entries_,
                  [](const Entry& e) { return e.hint.severity != info && !e.untilRunEnds; });
    shortRuns_ = 0;
}

void HintBoard::startRefused(std::string detail, WallTime wall, SteadyTime steady) {
    raise(appFileWritable, error, std::move(detail), wall, steady);
}

void HintBoard::listenerForeign(std::string holder, WallTime wall, SteadyTime steady) {
    raise(metricsPortBusy, error, std::move(holder), wall, steady);
    for (Entry& e : entries_)
        if (e.hint.id == metricsPortBusy) e.untilRunEnds = true;
}

void HintBoard::startAllowed() {
    std::erase_if(entries_, [](const Entry& e) { return e.hint.id == appFileWritable; });
}

void HintBoard::runEnded(int waitStatus, std::string_view exitText, std::chrono::nanoseconds ranFor,
                         bool stopped, WallTime wall, SteadyTime steady) {
    std::erase_if(entries_,
                  [](const Entry& e) { return e.hint.severity == info || e.untilRunEnds; });
    const int status = waitStatus >= 0 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    if (pendingExit_ && pendingExit_->rule->exitStatus == status)
        raise(pendingExit_->rule->id, pendingExit_->rule->severity,
              pendingExit_->detail.empty() ? shortDetail(exitText) : pendingExit_->detail, wall,
              steady);
    pendingExit_.reset();

    if (ranFor >= shortRun || stopped || (exitText.empty() && status != 0)) {
        shortRuns_ = 0;
        return;
    }
    const std::string how = exitText.empty() ? std::string("exit status 0") : shortDetail(exitText);
    // Only when nothing more telling explains the failed starts.
    if (++shortRuns_ >= shortRunsToRaise && !errorActive())
        raise(connectorExits, error, how, wall, steady);
}

std::vector<Hint> HintBoard::active(SteadyTime steady) const {
    const bool tcpFails = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.hint.id == "edge-unreachable";
    });
    std::vector<Hint> out;
    for (const auto& e : entries_) {
        if (e.hint.id == "origin-unreachable" && steady - e.last >= originQuiet) continue;
        if (e.hint.id == "quic-blocked") {
            // Both blocked: switching to HTTP/2 would not help.
            if (tcpFails) continue;
            out.push_back(e.hint);
            if (protocol_ != "http2") out.back().action = useHttp2Action;
            continue;
        }
        out.push_back(e.hint);
    }
    std::stable_sort(out.begin(), out.end(), [](const Hint& a, const Hint& b) {
        if (a.severity != b.severity) return a.severity < b.severity;
        return a.since < b.since;
    });
    return out;
}

}  // namespace tui::tunnel

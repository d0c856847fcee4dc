#include "update/history.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/log.h"
#include "http/json_out.h"

namespace tui::update {

namespace json = boost::json;

namespace {

// Far above what the file holds (five versions, two digests and two times).
constexpr std::size_t maxHistoryFile = 4096;

// The text member `name` of `o` into `out`: absent or null leaves it empty.
bool readText(const json::object& o, std::string_view name, std::string& out) {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
}

}  // namespace

std::string encodeHistory(const HistoryState& h) {
    json::object o;
    if (!h.proven.empty()) o["proven"] = h.proven;
    if (!h.previous.empty()) o["previous"] = h.previous;
    if (h.rolledBack) {
        json::object r;
        r["version"] = h.rolledBack->version;
        r["restored"] = h.rolledBack->restored;
        r["at"] = h.rolledBack->at;
        if (h.rolledBack->pending) r["pending"] = true;
        o["rolledBack"] = std::move(r);
    }
    if (!h.installedSha256.empty()) o["installedSha256"] = h.installedSha256;
    if (!h.previousSha256.empty()) o["previousSha256"] = h.previousSha256;
    if (h.probation) {
        json::object p;
        p["kind"] = h.probation->kind;
        p["version"] = h.probation->version;
        p["restore"] = h.probation->restore;
        p["at"] = h.probation->at;
        if (h.probation->throughTunnel) p["throughTunnel"] = true;
        o["probation"] = std::move(p);
    }
    if (h.undone) {
        json::object u;
        u["kind"] = h.undone->kind;
        u["why"] = h.undone->why;
        u["at"] = h.undone->at;
        o["undone"] = std::move(u);
    }
    return http::toJson(o);
}

Expected<HistoryState> decodeHistory(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return fail("invalid JSON: " + ec.message());
    if (!v.is_object()) return fail("not an object");
    const json::object& o = v.get_object();
    HistoryState h;
    if (!readText(o, "proven", h.proven) || !readText(o, "previous", h.previous))
        return fail("a version is not text");
    if (auto it = o.find("rolledBack"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_object()) return fail("rolledBack is not an object");
        const json::object& r = it->value().get_object();
        Rollback rb;
        if (!readText(r, "version", rb.version) || !readText(r, "restored", rb.restored) ||
            !readText(r, "at", rb.at) || rb.version.empty())
            return fail("rolledBack is incomplete");
        if (auto p = r.find("pending"); p != r.end()) {
            if (!p->value().is_bool()) return fail("rolledBack.pending is not true or false");
            rb.pending = p->value().get_bool();
        }
        h.rolledBack = std::move(rb);
    }
    if (!readText(o, "installedSha256", h.installedSha256) ||
        !readText(o, "previousSha256", h.previousSha256))
        return fail("a digest is not text");
    if (auto it = o.find("probation"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_object()) return fail("probation is not an object");
        const json::object& p = it->value().get_object();
        ProbationRecord rec;
        if (!readText(p, "kind", rec.kind) || !readText(p, "version", rec.version) ||
            !readText(p, "restore", rec.restore) || !readText(p, "at", rec.at) ||
            rec.kind.empty() || (rec.kind == executableKind && rec.version.empty()))
            return fail("probation is incomplete");
        if (auto t = p.find("throughTunnel"); t != p.end()) {
            if (!t->value().is_bool()) return fail("probation.throughTunnel is not true or false");
            rec.throughTunnel = t->value().get_bool();
        }
        h.probation = std::move(rec);
    }
    if (auto it = o.find("undone"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_object()) return fail("undone is not an object");
        const json::object& u = it->value().get_object();
        Undone un;
        if (!readText(u, "kind", un.kind) || !readText(u, "why", un.why) ||
            !readText(u, "at", un.at) || un.kind.empty())
            return fail("undone is incomplete");
        h.undone = std::move(un);
    }
    return h;
}

History::History(std::string path) : path_(std::move(path)) {}

void History::load() {
    auto text = readSmallFile(path_, maxHistoryFile);
    HistoryState loaded;
    if (!text) {
        if (text.error().sysErrno() != ENOENT)
            logLine("Could not read the connector history: " + text.error().text());
    } else if (auto h = decodeHistory(*text); !h) {
        logLine("Invalid connector history: " + h.error().text());
    } else {
        loaded = std::move(*h);
    }
    std::lock_guard lock(mu_);
    state_ = std::move(loaded);
}

HistoryState History::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void History::update(const std::function<void(HistoryState&)>& change) {
    std::lock_guard lock(mu_);
    HistoryState next = state_;
    change(next);
    if (next == state_) return;
    state_ = std::move(next);
    if (auto r = replaceFile(path_, encodeHistory(state_)); !r)
        logLine("Could not save the connector history: " + r.error().error.text());
}

}  // namespace tui::update

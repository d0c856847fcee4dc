/*
 * Turns the connector's ingress configuration into one JSON reply and a matching list of origin
 * states. Requests and stale origins() calls both go through replies_, which runs round() or hands
 * back a recent result. round() asks fromListener() first, falls back to the line noteLine()
 * stored, probes the services and saves origins_ as a side effect. Log lines arrive separately
 * through the manager's observer, so line_ and origins_ each have their own mutex.
 */
#include "tunnel/supervision/published.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>

#include "base/strings.h"
#include "http/json_out.h"
#include "http/replies.h"
#include "net/client.h"
#include "tunnel/connector/metrics.h"
#include "tunnel/connector/text.h"
#include "tunnel/supervision/reachability.h"

namespace tui::tunnel {

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// Passed to replies_; shorter than originsFresh, so origins() can be content with a list that a
// new request would already replace.
constexpr auto reuseFor = std::chrono::seconds(5);
constexpr std::int64_t localDefaultVersion = -1;
// One deadline for the name lookups and connects of a round together, not a limit per service.
constexpr auto probeLimit = std::chrono::seconds(1);
// How much of an error body ("ERR: ...") the reason quotes.
constexpr std::size_t maxQuoted = 200;

// Two rules for host localhost and port 8080 both give "tcp localhost 8080" and so share one
// probe. The leading word keeps a socket path from ever equalling a host and port.
std::string addressKey(const ServiceAddress& a) {
    if (a.kind == ServiceAddress::Kind::unixSocket) return "unix " + a.path;
    return "tcp " + a.host + " " + std::to_string(a.port);
}

json::object routeJson(const IngressRule& rule, std::optional<bool> reachable) {
    json::object r;
    r["hostname"] = rule.hostname;
    r["path"] = rule.path;
    r["service"] = rule.service;
    // Three outcomes reach the reader: true, false for a probe that got no connection, and null
    // for a service that was not probed.
    r["reachable"] = reachable ? json::value(*reachable) : json::value(nullptr);
    return r;
}

}  // namespace

// Any failure, whether in opening, reading, size, status or decoding, comes back as an error
// starting with "read /config", which round() puts into the reply's reason.
Expected<IngressConfig> readConnectorConfig() {
    auto cancel = net::Cancel::background();
    net::ClientOptions options;
    options.timeout = metricsLimit;
    options.headers = {{"User-Agent", "tunnel-ui"}};
    net::HttpGet get(std::move(options), *cancel);
    auto status = get.open(metricsUrl("/config"));
    if (!status) return std::unexpected(Error::wrap("read /config", status.error()));
    std::string body;
    char buf[16384];
    for (;;) {
        auto n = get.read(buf, sizeof buf);
        if (!n) return std::unexpected(Error::wrap("read /config", n.error()));
        if (*n == 0) break;
        // Checked before the append, so body never grows past maxConfigBody, whatever length the
        // listener announces or sends.
        if (body.size() + *n > maxConfigBody) return fail("read /config: larger than 1 MiB");
        body.append(buf, *n);
    }
    // The status is judged after the body has been read, because the body of an error reply
    // supplies the quoted text.
    if (*status != 200) {
        // The connector's own words ("ERR: ..."), first line, cleaned like its log.
        std::string why = "read /config: status " + std::to_string(*status);
        // Without a newline find() gives npos, and substr() then takes the whole body.
        std::string_view said = trimSpace(std::string_view(body).substr(0, body.find('\n')));
        if (!said.empty()) why += ": " + sanitizeMessage(said.substr(0, maxQuoted));
        return fail(why);
    }
    auto config = decodeConfig(body);
    if (!config) return std::unexpected(Error::wrap("read /config", config.error()));
    return config;
}

std::vector<std::optional<bool>> routeReachability(const std::vector<IngressRule>& rules,
                                                   Clock::duration limit) {
    std::vector<std::optional<bool>> out(rules.size());
    std::vector<ServiceAddress> targets;
    std::map<std::string, std::size_t> index;  // address key -> target
    // Maps each rule to its place in targets; an empty entry leaves that rule's answer empty as
    // well.
    std::vector<std::optional<std::size_t>> ruleTarget(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto a = serviceAddress(rules[i].service);
        if (!a) continue;
        // The value offered is the index the target will have if it is new. With rules for
        // addresses A, B, A the third finds A's entry, so ruleTarget becomes 0, 1, 0 and two
        // connects serve three rules.
        auto [it, added] = index.try_emplace(addressKey(*a), targets.size());
        if (added) {
            // Past the limit a service stays unchecked, as if it had no address.
            if (targets.size() == maxProbes) {
                // The entry just added points one past the end of targets. Left in place, a later
                // rule with the same address would take that index and read beyond answers. Rules
                // that share an address already listed still get their answer after the limit.
                index.erase(it);
                continue;
            }
            targets.push_back(std::move(*a));
        }
        ruleTarget[i] = it->second;
    }
    const auto answers = probeReachable(targets, Clock::now() + limit);
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (ruleTarget[i]) out[i] = answers[*ruleTarget[i]];
    return out;
}

Published::Published(Manager& manager) : manager_(manager), replies_(reuseFor) {
    // The observer holds this, so the object has to stay alive for as long as the manager may
    // deliver lines.
    manager.setLineObserver(
        [this](std::string_view line, std::uint64_t run) { noteLine(line, run); });
}

void Published::noteLine(std::string_view line, std::uint64_t run) {
    auto found = findConfigLine(line);
    if (!found) return;
    // Decoded before the line is moved into line_ below, and outside the lock. A line that fails
    // to decode is still stored, so round() can report the decoding error.
    auto config = decodeConfigLine(*found);
    {
        std::lock_guard lock(lineMu_);
        // The capture of a run that just ended may still be reading its pipes.
        if (line_ && run < lineRun_) return;
        // A later line of the same run replaces the earlier one, so the last configuration logged
        // wins.
        line_ = std::move(*found);
        lineRun_ = run;
    }
    if (config) pageNames_.learn(*config);
}

// The listener's owner is checked before anything is read, so another program on the metrics
// address cannot supply the rules.
Expected<IngressConfig> Published::fromListener() {
    switch (manager_.listener()) {
        case Manager::Listener::ours:
            return readConnectorConfig();
        case Manager::Listener::foreign:
            return fail("read /config: the listener on " + metricsAddress() +
                        " is not the connector's");
        case Manager::Listener::unchecked:
            break;
    }
    return fail("read /config: the connector does not listen on " + metricsAddress() + " yet");
}

std::optional<ConfigLine> Published::currentLine() const {
    // Fetched before the lock, so lineMu_ is not held during a call into the manager.
    const std::uint64_t run = manager_.runs();
    std::lock_guard lock(lineMu_);
    // A line from an earlier run is kept but not returned: with lineRun_ 3 and the manager at run
    // 4 the result is empty until run 4 logs its own.
    if (!line_ || lineRun_ != run) return std::nullopt;
    return line_;
}

// Runs inside replies_.get(), one at a time. A failed source does not fail the round; it shows up
// as source and reason in an ordinary reply.
std::string Published::round() {
    std::optional<IngressConfig> config;
    std::string source = "connector", reason;
    if (auto fromConnector = fromListener()) {
        config = std::move(*fromConnector);
        pageNames_.learn(*config);
    } else {
        // Stays set even when the log then supplies the rules, so such a reply carries both its
        // routes and the reason /config was not used.
        reason = fromConnector.error().text();
        auto line = currentLine();
        auto fromLog = line ? decodeConfigLine(*line)
                            : Expected<IngressConfig>(
                                  fail("no configuration line from this run of the connector"));
        if (fromLog) {
            config = std::move(*fromLog);
            source = "log";
        } else {
            reason += "; " + fromLog.error().text();
            source = "none";
        }
    }

    // Version -1 is the connector's own default (one catch-all answering
    // 503) until Cloudflare sends the tunnel's configuration: not the
    // owner's rules, so nothing is listed and nothing probed.
    const bool notSentYet = config && config->version == localDefaultVersion;
    // Replaces any reason gathered above, including a failed /config read when the log supplied
    // version -1.
    if (notSentYet) reason = "no configuration from Cloudflare yet (version -1)";

    json::object o;
    o["version"] = config && config->version ? json::value(*config->version) : json::value(nullptr);
    o["source"] = source;
    json::array routes;
    std::vector<OriginState> origins;
    if (config && !notSentYet) {
        const auto reachable = routeReachability(config->rules, probeLimit);
        routes.reserve(config->rules.size());
        for (std::size_t i = 0; i < config->rules.size(); ++i) {
            routes.emplace_back(routeJson(config->rules[i], reachable[i]));
            const auto& rule = config->rules[i];
            origins.push_back({rule.hostname, rule.path, rule.service, reachable[i]});
        }
    }
    {
        // Stored even when empty. The new originsAt_ then keeps origins() from asking for another
        // round for 60 s while there is nothing to list.
        std::lock_guard lock(originsMu_);
        origins_ = std::move(origins);
        originsAt_ = Clock::now();
    }
    o["routes"] = std::move(routes);
    if (config && config->truncated) o["truncated"] = config->truncated;
    // Why /config was not the source (and why the log was not either).
    if (!reason.empty()) o["reason"] = reason;
    std::string bytes = http::toJson(o);
    bytes.push_back('\n');
    return bytes;
}

std::vector<OriginState> Published::origins() {
    {
        std::lock_guard lock(originsMu_);
        if (originsAt_ && Clock::now() - *originsAt_ < originsFresh) return origins_;
    }
    // Joins a round under way, or takes one of the last 5 s.
    replies_.get([this] { return round(); });
    // The round has stored origins_ before get() returns, and originsMu_ was released before the
    // call because round() locks it too.
    std::lock_guard lock(originsMu_);
    return origins_;
}

// Serves the stored bytes as they are; a request does not build JSON of its own unless it is the
// one that runs the round.
void handlePublished(Published& p, const http::Request&, http::Response& w) {
    http::writeJSON(w, 200, p.replies_.get([&p] { return p.round(); }));
}

}  // namespace tui::tunnel

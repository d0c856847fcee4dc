#include "tunnel/connector/metrics.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <cmath>
#include <optional>

#include "net/client.h"
#include "tunnel/connector/text.h"

namespace tui::tunnel {

namespace {

constexpr std::string_view metricName = "cloudflared_tunnel_ha_connections";

// A number as a float parser would take it: decimal or exponent form with an
// optional sign, or inf/infinity/nan in any case.
std::optional<double> parseNumber(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    // strtod rather than std::from_chars: libstdc++'s floating-point
    // from_chars pulls in libm, a shared library (and its pages) for this
    // one call. The process never changes its locale, so "." is the point.
    if (s.empty() || s.find_first_of("xX") != std::string_view::npos ||
        !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.' ||
          s.front() == 'i' || s.front() == 'I' || s.front() == 'n' || s.front() == 'N'))
        return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // Out of range reads as +-HUGE_VAL, which adds nothing anyway.
    return negative ? -v : v;
}

}  // namespace

void MetricsSum::addLine(std::string_view line) {
    if (!line.starts_with(metricName)) return;
    auto words = splitFields(line);
    if (words.size() < 2) return;
    auto v = parseNumber(words.back());
    if (!v || !std::isfinite(*v)) return;
    double t = std::trunc(*v);
    // 2^63: the first value past the signed 64-bit range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return;
    std::int64_t n = static_cast<std::int64_t>(t);
    std::int64_t total = 0;
    if (__builtin_add_overflow(sum_, n, &total)) return;
    sum_ = total;
}

bool MetricsSum::feed(std::string_view body) {
    if (ended_) return false;
    auto add = [this](std::string_view line) { addLine(line); };
    bool atLimit = false;
    if (body.size() >= maxMetricsBody - read_) {
        body = body.substr(0, maxMetricsBody - read_);
        atLimit = true;
    }
    read_ += body.size();
    if (!lines_.feed(body, add)) {
        ended_ = true;
        return false;
    }
    if (atLimit) {
        finish();
        return false;
    }
    return true;
}

void MetricsSum::finish() {
    if (ended_) return;
    ended_ = true;
    lines_.finish([this](std::string_view line) { addLine(line); });
}

std::int64_t sumMetrics(std::string_view body) {
    MetricsSum s;
    if (s.feed(body)) s.finish();
    return s.sum();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds left(SteadyClock::time_point deadline) {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

net::ClientOptions listenerOptions(std::chrono::milliseconds limit) {
    net::ClientOptions options;
    options.timeout = limit;
    options.headers = {{"User-Agent", "tunnel-ui"}};
    return options;
}

std::string listenerUrl(const char* ipv4, std::uint16_t port, std::string_view path) {
    return "http://" + std::string(ipv4) + ":" + std::to_string(port) + std::string(path);
}

// The body as far as it comes (a break counts as its end), up to `limit`.
std::string bodyUpTo(net::HttpGet& get, std::size_t limit) {
    std::string body;
    char buf[16384];
    while (body.size() < limit) {
        auto n = get.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, std::min(*n, limit - body.size()));
    }
    return body;
}

std::int64_t sumFrom(net::HttpGet& get) {
    MetricsSum sum;
    char buf[16384];
    for (;;) {
        // A body that breaks off (framing, connection, deadline) counts as
        // far as it came.
        auto n = get.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (!sum.feed(std::string_view(buf, *n))) return sum.sum();
    }
    sum.finish();
    return sum.sum();
}

}  // namespace

std::optional<std::int64_t> readyConnections(std::string_view body) {
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::value* n = v.get_object().if_contains("readyConnections");
    if (n == nullptr) return std::nullopt;
    if (n->is_int64() && n->get_int64() >= 0) return n->get_int64();
    if (n->is_uint64() && n->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(n->get_uint64());
    return std::nullopt;
}

std::int64_t metricsSumAt(const char* ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
    auto cancel = net::Cancel::background();
    net::HttpGet get(listenerOptions(limit), *cancel);
    // Any reply counts, whatever its status; no reply is 0.
    if (!get.open(listenerUrl(ipv4, port, "/metrics"))) return 0;
    return sumFrom(get);
}

std::int64_t metricConnectionsAt(const char* ipv4, std::uint16_t port,
                                 std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    {
        auto cancel = net::Cancel::background();
        net::HttpGet get(listenerOptions(limit), *cancel);
        // Nothing listens (or answers in time): no connection either way.
        if (!get.open(listenerUrl(ipv4, port, "/ready"))) return 0;
        if (auto ready = readyConnections(bodyUpTo(get, maxReadyBody))) return *ready;
    }
    const auto rest = left(deadline);
    return rest.count() > 0 ? metricsSumAt(ipv4, port, rest) : 0;
}

std::string connectorMetricsAt(const char* ipv4, std::uint16_t port,
                               std::chrono::milliseconds limit) {
    auto cancel = net::Cancel::background();
    net::HttpGet get(listenerOptions(limit), *cancel);
    auto status = get.open("http://" + std::string(ipv4) + ":" + std::to_string(port) + "/metrics");
    if (!status || *status != 200) return {};
    std::string body = bodyUpTo(get, maxMetricsBody);
    // A page cut short keeps its whole lines only.
    if (!body.empty() && body.back() != '\n') body.resize(body.rfind('\n') + 1);
    return body;
}

std::string metricsAddress() {
    return std::string(metricsHost) + ":" + std::to_string(metricsPort);
}

std::string metricsUrl(std::string_view path) {
    return "http://" + metricsAddress() + std::string(path);
}

}  // namespace tui::tunnel

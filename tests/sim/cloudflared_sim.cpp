// A stand-in for the Cloudflare Tunnel connector, used by the black-box tests,
// the benchmarks and the demo. It speaks the connector's interface the way the
// real program does (its recorded output is the model): `--version`,
// `tunnel ... run --token-file <path>` with console lines on standard error,
// and a listener on the --metrics address with /ready (the connections the
// edge registered: 200 with readyConnections above 0, else 503 with 0),
// /metrics (the attempt gauge: the registered connections, or 1 while the
// first one is still being dialled), /config (version -1 and the catch-all
// until a configuration came) and /healthcheck (always OK). It refuses an
// argument it does not know as the real one does ("Incorrect Usage." and its
// help on stdout, status 0; a build reporting a version before 2025.4.0 does
// not know --token-file), a token that is not one ("Provided Tunnel token is
// not valid.", status 255), --post-quantum with --protocol http2 in a build
// before 2026.5.0 ("Couldn't start tunnel" and the error alone, status 1),
// and ends with the three shutdown lines and status 0 on SIGTERM.
//
// It is told what the world around it is, or to misbehave, through `sim.conf`
// beside its own executable (key=value lines, read afresh at every start; `#`
// starts a comment; a key written "<version>:key" counts only for the build
// reporting that version).
// Settings:
//   quiet=1               no start-up or registration lines
//   connections=N         connections registered at start (default 4)
//   edge=refused          DNS answers, nothing listens on the edge's port:
//                         the refused dials and retries, for as long as it runs
//   edge=nodns            no DNS: the edge-discovery block, status 1
//   edge_addresses=N      the edge's SRV record has N addresses (default 4):
//                         below 4, "You requested 4 HA connections but I can
//                         give you at most N." and at most N registrations
//   ignore_term=1         SIGTERM is noted and otherwise ignored
//   term_exit=N           exit status after SIGTERM (default 0)
//   version_text=T        --version prints T on stdout (escapes below);
//   version_err=T         and T on stderr; version_exit=N;
//   version_delay_ms=N    --version sleeps first
//   metrics=0             no listener
//   ready=0               a listener that is not a current connector's: /ready
//                         answers 404, and metrics_body/metrics_status apply
//   metrics_body=T        /metrics body (escapes below) instead of the live one
//   metrics_status=N      /metrics status code (default 200); metrics_delay_ms=N
//   flood_stream=stdout   where flood= writes (default stderr)
//   config=J              the remote configuration ({"ingress":[...],...}):
//                         /config answers {"version":N,"config":J} and the
//                         line "Updated to new configuration" quotes J
//                         after the registrations; without it /config
//                         answers the local default, version -1
//   config_version=N      its version (default 1)
//   config_status=N       /config answers N instead (404: as older builds)
//   config_log=0          no configuration line
// Actions, run in file order after start-up:
//   line=T / out=T        one line (T plus LF) on stderr / stdout; a
//                         registration line written so counts as one
//   raw=T / raw_out=T     bytes as they are, no LF added
//   long=N                one line of N bytes on stderr
//   flood=N               N log lines as fast as the pipe takes them
//   echo_token=1          a line quoting the token it read
//   register=I / drop=I   register / terminate edge connection I
//   say=ID                the connector's own line(s) for a condition the
//                         service recognises (sayings below)
//   sleep_ms=N            pause (a SIGTERM still ends it)
//   exit=N                exit at once with status N
//   signal=N              die by signal N
//   close=S               end stream S (stdout, stderr or both) and run on:
//                         the service sees the pipe close under a live child
// Escapes in T: \n \r \t \0 \\ \xNN.
//
// Records, beside the executable, so tests can see what happened:
//   sim.events  one line per event: "<kind> <CLOCK_MONOTONIC ns> <pid> [detail]"
//               kinds: start, metrics (listening), config (a /config read),
//               drop (an edge connection about to be terminated), term, exit
//   sim.run     the last tunnel run: pid=, cwd=, stdin=, then arg= per argument
//   sim.token   the token file's bytes as the last run read them

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tunnel_help.h"

namespace {

// The version text lives in a fixed slot that the local release feed
// rewrites in a copy of this executable (same bytes, NUL-padded), so a
// "newer release" is this same program reporting a newer version. Read
// through volatile so the compiler keeps the bytes and their length live.
volatile const char versionSlot[96] = "cloudflared version 2026.8.2 (built 2026-08-20-1200-UTC)";

std::string defaultVersion() {
    std::string text;
    for (std::size_t i = 0; i < sizeof versionSlot && versionSlot[i] != '\0'; ++i)
        text += versionSlot[i];
    return text;
}

std::string binDir;
// Registered with the edge; the attempt gauge shows 1 while none is.
std::atomic<int> liveConnections{0};
std::atomic<bool> serving{true};
std::atomic<bool> metricsUp{false};
// The metrics server has bound its port or given up: the connector says so
// before it dials the edge.
std::atomic<bool> metricsSettled{false};

struct Config {
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> actions;

    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto it = settings.find(key);
        return it == settings.end() ? fallback : it->second;
    }
    long num(const std::string& key, long fallback) const {
        auto it = settings.find(key);
        return it == settings.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }
};

bool isAction(const std::string& key) {
    static const char* const names[] = {"line",  "out",        "raw",      "raw_out", "long",
                                        "flood", "echo_token", "register", "drop",    "sleep_ms",
                                        "exit",  "signal",     "close",    "say"};
    for (const char* n : names)
        if (key == n) return true;
    return false;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case 'x':
                if (i + 2 < s.size()) {
                    out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string readFile(const std::string& path, bool* ok = nullptr) {
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok) *ok = fd >= 0;
    if (fd < 0) return data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// The version number in this build's version text ("2026.8.2").
std::string ownVersion() {
    std::string text = defaultVersion();
    const std::string marker = "version ";
    auto at = text.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return text.substr(at, text.find(' ', at) - at);
}

Config loadConfig() {
    Config cfg;
    std::string text = readFile(binDir + "/sim.conf");
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // "<version>:<key>" applies only to the build reporting that version,
        // so one sim.conf steers an old and an updated connector apart.
        if (auto colon = key.find(':'); colon != std::string::npos) {
            if (key.substr(0, colon) != ownVersion()) continue;
            key = key.substr(colon + 1);
        }
        if (isAction(key))
            cfg.actions.emplace_back(key, value);
        else
            cfg.settings[key] = value;
    }
    return cfg;
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // reader gone: nothing more to say
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
void writeAll(int fd, const std::string& s) {
    writeAll(fd, s.data(), s.size());
}

long long monoNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void event(const std::string& kind, const std::string& detail = "") {
    std::string line = kind + " " + std::to_string(monoNanos()) + " " + std::to_string(::getpid());
    if (!detail.empty()) line += " " + detail;
    line += "\n";
    int fd =
        ::open((binDir + "/sim.events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line);  // one short O_APPEND write: lines never interleave
    ::close(fd);
}

// Written under a temporary name and renamed, so a reader never sees half a record.
void record(const std::string& name, const std::string& content) {
    std::string tmp = binDir + "/." + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, content);
    ::close(fd);
    ::rename(tmp.c_str(), (binDir + "/" + name).c_str());
}

std::string linkTarget(const char* path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The connector's console time stamp, UTC to the second (or another form of
// the same time).
std::string stamp(const char* format = "%Y-%m-%dT%H:%M:%SZ") {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

void logLine(const std::string& level, const std::string& text, int fd = STDERR_FILENO) {
    writeAll(fd, stamp() + " " + level + " " + text + "\n");
}

struct Edge {
    const char* id;
    const char* ip;
    const char* location;
};
constexpr Edge edgeTable[] = {
    {"9d2f6c1e-3b7a-4c55-9a0e-2f1d8c7b6a50", "198.41.200.193", "osl01"},
    {"4b8e2a7d-91c3-4f06-b5d2-7e3a9c1f0b84", "198.41.192.107", "arn02"},
    {"e17c5f3a-0d9b-4a2e-8c64-5b1f7d2e9a36", "198.41.200.33", "osl01"},
    {"72a0d4b9-6e1f-4c83-a7b5-0c9e2d8f4163", "198.41.192.227", "arn06"},
};

void registerEdge(long index) {
    const Edge& e = edgeTable[static_cast<std::size_t>(index < 0 ? -index : index) % 4];
    logLine("INF", "Registered tunnel connection connIndex=" + std::to_string(index) +
                       " connection=" + e.id + " event=0 ip=" + e.ip + " location=" + e.location +
                       " protocol=quic");
    ++liveConnections;
}

void dropEdge(long index) {
    std::string i = std::to_string(index);
    event("drop", i);
    logLine("WRN",
            "Connection terminated error=\"timeout: no recent network activity\" connIndex=" + i);
    logLine("ERR", "Serve tunnel error error=\"timeout: no recent network activity\" connIndex=" +
                       i + " event=0 ip=198.41.192.107");
    logLine("INF", "Retrying connection in up to 2s connIndex=" + i + " event=0 ip=198.41.192.107");
    if (liveConnections > 0) --liveConnections;
}

// What the connector writes when it meets what the service tells the owner
// about, as its users report it: the level and the text after the time stamp
// (an empty level: a line of its own form, written as it is).
struct Saying {
    const char* id;
    const char* level;
    const char* text;
};
constexpr Saying sayings[] = {
    {"token-invalid", "", "Provided Tunnel token is not valid."},
    {"tunnel-unauthorized", "ERR",
     "Register tunnel error from server side error=\"Unauthorized: Invalid tunnel secret\" "
     "connIndex=0 event=0 ip=198.41.200.193"},
    {"tunnel-deleted", "ERR", "Couldn't start tunnel error=\"Unauthorized: Failed to get tunnel\""},
    {"quic-blocked", "ERR",
     "Failed to dial a quic connection error=\"failed to dial to edge with quic: timeout: no "
     "recent network activity\" connIndex=0 event=0 ip=198.41.200.193"},
    {"udp-precheck", "INF",
     "|  UDP Connectivity  region1.v2.argotunnel.com  FAIL    QUIC connection failed        |"},
    {"edge-unreachable", "ERR",
     "Unable to establish connection with Cloudflare edge error=\"DialContext error: dial tcp "
     "198.41.200.33:7844: i/o timeout\" connIndex=0 event=0 ip=198.41.200.33"},
    {"dns-failed", "ERR",
     "edge discovery: error looking up Cloudflare edge IPs: the DNS query failed "
     "error=\"lookup _v2-origintunneld._tcp.argotunnel.com on 127.0.0.53:53: server misbehaving\""},
    {"clock-wrong", "ERR",
     "Unable to establish connection with Cloudflare edge error=\"TLS handshake with edge error: "
     "x509: certificate has expired or is not yet valid: current time 2019-01-01T00:00:00Z is "
     "before 2026-06-01T00:00:00Z\" connIndex=0 event=0 ip=198.41.200.193"},
    {"origin-unreachable", "ERR",
     "Unable to reach the origin service. The service may be down or it may not be responding to "
     "traffic from cloudflared: dial tcp 127.0.0.1:5001: connect: connection refused "
     "connIndex=0 event=1 ingressRule=0 originService=http://localhost:5001"},
    {"metrics-port-busy", "ERR",
     "Error opening metrics server listener error=\"listen tcp 127.0.0.1:38084: bind: address "
     "already in use\""},
    {"udp-buffer", "",
     "failed to sufficiently increase receive buffer size (was: 208 kiB, wanted: 7168 kiB, got: "
     "416 kiB). See https://github.com/quic-go/quic-go/wiki/UDP-Buffer-Sizes for details."},
};

void say(const std::string& id) {
    for (const Saying& s : sayings) {
        if (id != s.id) continue;
        if (*s.level != '\0') {
            logLine(s.level, s.text);
        } else if (id == "udp-buffer") {
            // quic-go writes it through Go's standard logger: its own date.
            writeAll(STDERR_FILENO, stamp("%Y/%m/%d %H:%M:%S") + " " + s.text + "\n");
        } else {
            writeAll(STDERR_FILENO, std::string(s.text) + "\n");
        }
    }
}

void flood(long count, int fd) {
    std::string buf, ts = stamp();
    std::time_t lastSecond = std::time(nullptr);
    char line[192];
    for (long i = 1; i <= count; ++i) {
        if ((i & 1023) == 0 && std::time(nullptr) != lastSecond) {
            lastSecond = std::time(nullptr);
            ts = stamp();
        }
        int n = std::snprintf(line, sizeof line,
                              "%s DBG flood line %07ld of %ld originService=http://localhost:8080 "
                              "path=/health status=200\n",
                              ts.c_str(), i, count);
        buf.append(line, static_cast<std::size_t>(n));
        if (buf.size() >= 65536) {
            writeAll(fd, buf);
            buf.clear();
        }
    }
    writeAll(fd, buf);
}

// --- metrics listener ---------------------------------------------------------

// The attempt gauge: each connection counts from the start of its dial, so
// with none registered the first one's dial shows as 1, for as long as the

// The reason phrases of the statuses the listener answers with.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// connector keeps trying.
std::string liveMetrics() {
    const int registered = liveConnections.load();
    const int gauge = registered > 0 ? registered : (serving.load() ? 1 : 0);
    return "# HELP build_info Build and version information\n"
           "# TYPE build_info gauge\n"
           "build_info{goversion=\"go1.26.12\",revision=\"2026-08-20-1200-UTC\",type=\"\","
           "version=\"2026.8.2\"} 1\n"
           "# HELP cloudflared_tunnel_ha_connections Number of active ha connections\n"
           "# TYPE cloudflared_tunnel_ha_connections gauge\n"
           "cloudflared_tunnel_ha_connections " +
           std::to_string(gauge) +
           "\n"
           "# HELP cloudflared_tunnel_total_requests Amount of requests proxied through all the "
           "tunnels\n"
           "# TYPE cloudflared_tunnel_total_requests counter\n"
           "cloudflared_tunnel_total_requests 0\n";
}

constexpr const char* connectorId = "0c7e9b52-4a18-4d3f-b6e1-92f5a0d8c734";

// /ready: the connections the edge has registered.
std::pair<long, std::string> readyReply() {
    const int n = liveConnections.load();
    const long status = n > 0 ? 200 : 503;
    return {status, "{\"status\":" + std::to_string(status) + ",\"readyConnections\":" +
                        std::to_string(n) + ",\"connectorId\":\"" + connectorId + "\"}"};
}

// What /config serves before the edge has sent a configuration: the
// connector's local default, byte for byte as 2025.5.0 and 2026.8.2 send it.
constexpr const char* localDefaultConfig =
    R"({"version":-1,"config":{"ingress":[{"hostname":"","path":null,"service":"http_status:503","Handlers":null,"originRequest":{"connectTimeout":0,"tlsTimeout":0,"tcpKeepAlive":0,"noHappyEyeballs":false,"keepAliveTimeout":0,"keepAliveConnections":0,"httpHostHeader":"","originServerName":"","matchSNItoHost":false,"caPool":"","noTLSVerify":false,"disableChunkedEncoding":false,"bastionMode":false,"proxyAddress":"","proxyPort":0,"proxyType":"","ipRules":null,"http2Origin":false,"access":{"teamName":"","audTag":null}}}],"warp-routing":{},"originRequest":{"connectTimeout":30,"tlsTimeout":10,"tcpKeepAlive":30,"noHappyEyeballs":false,"keepAliveTimeout":90,"keepAliveConnections":100,"httpHostHeader":"","originServerName":"","matchSNItoHost":false,"caPool":"","noTLSVerify":false,"disableChunkedEncoding":false,"bastionMode":false,"proxyAddress":"127.0.0.1","proxyPort":0,"proxyType":"","ipRules":null,"http2Origin":false,"access":{"teamName":"","audTag":null}}}})";

// A text as Go's strconv.Quote writes it, as the connector's console writer
// quotes a field value (printable UTF-8 stays as it is).
std::string goQuote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// /config: the configuration, or the local default before one came (404: as
// older builds).
std::pair<long, std::string> configReply(const Config& cfg) {
    const bool have = cfg.settings.count("config") != 0;
    long status = cfg.num("config_status", 200);
    if (status == 404) return {404, "404 page not found\n"};
    if (status != 200) return {status, "ERR: no configuration received yet"};
    if (!have) return {200, localDefaultConfig};
    return {200, "{\"version\":" + std::to_string(cfg.num("config_version", 1)) +
                     ",\"config\":" + unescape(cfg.get("config")) + "}"};
}

void serveMetricsClient(int fd, const Config& cfg) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        req.append(buf, static_cast<std::size_t>(n));
    }
    long delay = cfg.num("metrics_delay_ms", 0);
    if (delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);
    const bool foreign = cfg.get("ready", "1") == "0";
    long status = 404;
    std::string body = "404 page not found\n";
    std::string type = "text/plain; charset=utf-8";
    if (req.rfind("GET /metrics ", 0) == 0) {
        status = foreign ? cfg.num("metrics_status", 200) : 200;
        body = foreign && cfg.settings.count("metrics_body") ? unescape(cfg.get("metrics_body"))
                                                             : liveMetrics();
        type = "text/plain; version=0.0.4; charset=utf-8";
    } else if (req.rfind("GET /ready ", 0) == 0 && !foreign) {
        std::tie(status, body) = readyReply();
    } else if (req.rfind("GET /config ", 0) == 0) {
        event("config");
        std::tie(status, body) = configReply(cfg);
    } else if (req.rfind("GET /healthcheck ", 0) == 0) {
        status = 200;
        body = "OK\n";
    }
    // Go's server: the reason phrase, then Date, Content-Length and
    // Content-Type, as recorded.
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm gmt{};
    ::gmtime_r(&now, &gmt);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                       "\r\nDate: " + date + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: " + type + "\r\n\r\n";
    writeAll(fd, head + body);
}

void metricsLoop(std::string address, Config cfg, bool quiet) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return;
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A connector that was killed a moment ago may still hold the port briefly.
    bool bound = false;
    for (int attempt = 0; attempt < 60 && !bound; ++attempt) {
        bound = ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (!bound) ::usleep(50000);
    }
    if (!bound || ::listen(ls, 64) != 0) {
        logLine("ERR", "failed to bind metrics server address=" + address);
        ::close(ls);
        metricsSettled = true;
        return;
    }
    if (!quiet) logLine("INF", "Starting metrics server on " + address + "/metrics");
    metricsUp = true;
    metricsSettled = true;
    event("metrics", address);
    for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        serveMetricsClient(fd, cfg);
        ::close(fd);
    }
}

// --- modes ----------------------------------------------------------------------

int version(const Config& cfg) {
    long delay = cfg.num("version_delay_ms", 0);
    if (delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);
    std::string text = cfg.settings.count("version_text") ? unescape(cfg.get("version_text"))
                                                          : defaultVersion() + "\n";
    writeAll(STDOUT_FILENO, text);
    writeAll(STDERR_FILENO, unescape(cfg.get("version_err")));
    return static_cast<int>(cfg.num("version_exit", 0));
}

[[noreturn]] void finish(int status) {
    event("exit", std::to_string(status));
    ::_exit(status);
}

// Waits up to `ms` milliseconds (forever when negative) for SIGTERM or SIGINT;
// returns at once after an ignored one only when the wait is over.
void waitSignals(const sigset_t& set, const Config& cfg, long ms) {
    long long deadline = ms < 0 ? LLONG_MAX : monoNanos() + ms * 1000000LL;
    for (;;) {
        long long left = deadline - monoNanos();
        if (left <= 0) return;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(std::min(left, 3600LL * 1000000000LL) / 1000000000LL);
        ts.tv_nsec = static_cast<long>(left % 1000000000LL);
        int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig < 0) continue;  // timeout or EINTR: the loop checks the deadline
        event("term", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        if (cfg.get("ignore_term") == "1") continue;
        logLine("INF", std::string("Initiating graceful shutdown due to signal ") +
                           (sig == SIGTERM ? "terminated" : "interrupt") + " ...");
        logLine("INF", "Tunnel server stopped");
        serving = false;
        if (metricsUp) logLine("INF", "Metrics server stopped");
        finish(static_cast<int>(cfg.num("term_exit", 0)));
    }
}

// Whether this build is of `year`.`month` or later (a version text it cannot
// read counts as current).
bool releasedSince(int sinceYear, int sinceMonth) {
    int year = 0, month = 0, patch = 0;
    if (std::sscanf(ownVersion().c_str(), "%d.%d.%d", &year, &month, &patch) != 3) return true;
    return std::tie(year, month) >= std::tie(sinceYear, sinceMonth);
}

// The builds before 2025.4.0 did not know --token-file.
bool knowsTokenFile() {
    return releasedSince(2025, 4);
}

// The builds before 2026.5.0 take post-quantum key agreement over QUIC only.
bool postQuantumOverHttp2() {
    return releasedSince(2026, 5);
}

// The first flag of the arguments that this connector does not know, as its
// flag parser names it ("bogus" for --bogus), or nothing.
std::optional<std::string> unknownFlag(const std::vector<std::string>& args) {
    static const char* const withValue[] = {"metrics", "loglevel",   "protocol", "edge-ip-version",
                                            "region",  "token-file", "token"};
    static const char* const plain[] = {"no-autoupdate", "post-quantum", "pq"};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') continue;
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        const bool inline_ = name.find('=') != std::string::npos;
        name = name.substr(0, name.find('='));
        if (name == "token-file" && !knowsTokenFile()) return name;
        if (std::any_of(std::begin(plain), std::end(plain),
                        [&](const char* n) { return name == n; }))
            continue;
        if (std::any_of(std::begin(withValue), std::end(withValue),
                        [&](const char* n) { return name == n; })) {
            if (!inline_) ++i;
            continue;
        }
        return name;
    }
    return std::nullopt;
}

// Standard base64 with its padding, as the connector decodes a token.
std::optional<std::string> decodeBase64(const std::string& in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = in[i + j];
            if (c == '=' && i + 4 == in.size() && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const auto at = alphabet.find(c);
            if (at == std::string::npos || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(at);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

// A token is base64 of a JSON object (account, tunnel, secret). This checks
// its shape only: the decoded text must be one object.
bool tokenValid(const std::string& token) {
    auto json = decodeBase64(token);
    return json && json->size() >= 2 && json->front() == '{' && json->back() == '}';
}

constexpr const char* edgeIps[] = {"198.41.200.193", "198.41.192.107"};

// An edge that DNS names but where nothing listens: the first connection is
// dialled again and again, each wait twice the one before (up to 1m4s; the
// real one waits a random part of it).
void refusedLoop() {
    long wait = 2;
    for (std::size_t attempt = 0; serving; ++attempt) {
        const std::string ip = edgeIps[attempt % 2];
        const std::string where = " connIndex=0 event=0 ip=" + ip;
        const std::string why =
            "error=\"DialContext error: dial tcp " + ip + ":7844: connect: connection refused\"";
        // Releases that offer post-quantum key agreement say their curves first.
        if (postQuantumOverHttp2())
            logLine("INF",
                    "Tunnel connection curve preferences: [X25519MLKEM768 "
                    "CurveID(65074) CurveP256]" +
                        where);
        logLine("ERR", "Unable to establish connection with Cloudflare edge " + why + where);
        logLine("ERR", "Serve tunnel error " + why + where);
        const long minutes = wait / 60, seconds = wait % 60;
        logLine("INF", "Retrying connection in up to " +
                           (minutes > 0 ? std::to_string(minutes) + "m" : std::string()) +
                           std::to_string(seconds) + "s" + where);
        ::usleep(static_cast<useconds_t>(wait) * 500000);
        wait = std::min(wait * 2, 64L);
    }
}

[[noreturn]] void noDns(const std::string& metricsAddress) {
    const std::string cause =
        "lookup _v2-origintunneld._tcp.argotunnel.com on 127.0.0.53:53: dial udp 127.0.0.53:53: "
        "connect: network is unreachable";
    for (int twice = 0; twice < 2; ++twice) {
        logLine("ERR",
                "edge discovery: error looking up Cloudflare edge IPs: the DNS query failed "
                "error=\"" +
                    cause + "\" event=0");
        logLine("ERR", "Please try the following things to diagnose this issue: event=0");
        logLine("ERR",
                "  1. ensure that argotunnel.com is returning \"origintunneld\" service "
                "records. event=0");
        logLine("ERR",
                "     Run your system's equivalent of: dig srv "
                "_origintunneld._tcp.argotunnel.com event=0");
        logLine("ERR",
                "  2. ensure that your DNS resolver is not returning compressed SRV "
                "records. event=0");
        logLine("ERR", "     See GitHub issue https://github.com/golang/go/issues/27546 event=0");
        logLine("ERR",
                "     For example, you could use Cloudflare's 1.1.1.1 as your resolver: "
                "event=0");
        logLine("ERR",
                "     https://developers.cloudflare.com/1.1.1.1/setting-up-1.1.1.1/ event=0");
    }
    const std::string srv =
        "Could not lookup srv records on _v2-origintunneld._tcp.argotunnel.com: " + cause;
    logLine("ERR", "Initiating shutdown error=\"" + srv + "\"");
    if (!metricsAddress.empty()) {
        logLine("INF", "Starting metrics server on " + metricsAddress + "/metrics");
        ::usleep(300000);
        logLine("INF", "Metrics server stopped");
    }
    writeAll(STDERR_FILENO, srv + "\n");
    finish(1);
}

int tunnelRun(const std::vector<std::string>& args, const Config& cfg) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked in every thread; only waitSignals takes them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string tokenFile, metricsAddress, protocol = "quic";
    bool explicitProtocol = false, postQuantum = false;
    // What its "Settings:" line shows: each flag given, by name (Go prints a
    // map's keys sorted).
    std::map<std::string, std::string> settings;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-autoupdate") settings["no-autoupdate"] = "true";
        if (a == "--post-quantum" || a == "--pq") {
            settings["post-quantum"] = "true";
            postQuantum = true;
        }
        if (i + 1 == args.size()) break;
        for (const char* name :
             {"metrics", "loglevel", "protocol", "edge-ip-version", "region", "token-file"})
            if (a == std::string("--") + name) settings[name] = args[i + 1];
        if (a == "--token-file") tokenFile = args[i + 1];
        if (a == "--metrics") metricsAddress = args[i + 1];
        if (a == "--protocol" && args[i + 1] != "auto") {
            protocol = args[i + 1];
            explicitProtocol = true;
        }
    }
    char cwd[PATH_MAX] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string run = "pid=" + std::to_string(::getpid()) + "\ncwd=" + cwd +
                      "\nstdin=" + linkTarget("/proc/self/fd/0") + "\n";
    for (const auto& a : args) run += "arg=" + a + "\n";
    bool haveToken = false;
    std::string token = tokenFile.empty() ? std::string() : readFile(tokenFile, &haveToken);
    record("sim.token", token);
    record("sim.run", run);
    // After the records: a test that sees the start reads this run's records.
    event("start");

    if (auto flag = unknownFlag(args)) {
        writeAll(STDOUT_FILENO, "Incorrect Usage. flag provided but not defined: -" + *flag + "\n");
        writeAll(STDOUT_FILENO, postQuantumOverHttp2() ? tunnelHelpCurrent : tunnelHelp);
        finish(0);
    }
    if (!haveToken) {
        logLine("ERR", "Couldn't read the tunnel token file error=\"open " + tokenFile +
                           ": no such file or directory\"");
        finish(1);
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!tokenValid(token)) {
        writeAll(STDERR_FILENO,
                 "Provided Tunnel token is not valid.\nSee 'cloudflared tunnel run --help'.\n");
        finish(255);
    }

    bool quiet = cfg.get("quiet") == "1";
    if (!quiet) {
        logLine("INF", "Starting tunnel tunnelID=5f0a3c2e-8d41-4b6f-9e27-1c9b8a7d6e53");
        logLine("INF",
                "Cannot determine default configuration path. No file [config.yml "
                "config.yaml] in [~/.cloudflared ~/.cloudflare-warp ~/cloudflare-warp "
                "/etc/cloudflared /usr/local/etc/cloudflared]");
        logLine("INF", "Version 2026.8.2 (Checksum 3f1c0d2b9a8e7f6a5b4c3d2e1f0a9b8c)");
#if defined(__aarch64__)
        logLine("INF", "GOOS: linux, GOVersion: go1.26.12, GoArch: arm64");
#else
        logLine("INF", "GOOS: linux, GOVersion: go1.26.12, GoArch: amd64");
#endif
        std::string map;
        for (const auto& [name, value] : settings)
            map += (map.empty() ? "" : " ") + name + ":" + value;
        logLine("INF", "Settings: map[" + map + "]");
        // With no way out its feature lookup fails first (as recorded).
        if (!cfg.get("edge").empty())
            logLine("ERR",
                    "Failed to fetch features, default to disable error=\"lookup "
                    "cfd-features.argotunnel.com on 127.0.0.53:53: no such host\"");
        logLine("INF", std::string("Generated Connector ID: ") + connectorId);
        logLine("WRN",
                "No ingress rules were defined in provided config (if any) nor from the "
                "cli, cloudflared will return 503 for all incoming HTTP requests");
    }
    // Its tunnel configuration refuses the pair before anything is dialled
    // (cmd/cloudflared/tunnel/configuration.go); the action's error handler
    // then prints the error alone and exits 1.
    if (postQuantum && explicitProtocol && protocol != "quic" && !postQuantumOverHttp2()) {
        const std::string why = "post-quantum is only supported with the quic transport";
        logLine("ERR", "Couldn't start tunnel error=\"" + why + "\"");
        writeAll(STDERR_FILENO, why + "\n");
        finish(1);
    }
    const std::string edge = cfg.get("edge");
    // Without an answer to its TXT lookup the connector's "auto" is HTTP/2;
    // post-quantum holds it to QUIC.
    if (!edge.empty() && protocol == "quic" && !explicitProtocol && !postQuantum) {
        if (!quiet) logLine("WRN", "Unable to lookup protocol percentage.");
        protocol = "http2";
    }
    if (!quiet) logLine("INF", "Initial protocol " + protocol);
    if (edge == "nodns") noDns(metricsAddress);
    if (!metricsAddress.empty() && cfg.get("metrics", "1") != "0") {
        std::thread(metricsLoop, metricsAddress, cfg, quiet).detach();
        // Its "Starting metrics server" line comes before any dial. A port
        // still held (by a connector killed a moment ago, say) is not waited
        // for: the dials go on while the bind is retried.
        for (int i = 0; i < 200 && !metricsSettled; ++i) ::usleep(1000);
    }
    const long addresses = cfg.num("edge_addresses", 4);
    if (addresses < 4)
        logLine("INF", "You requested 4 HA connections but I can give you at most " +
                           std::to_string(addresses) + ".");
    if (edge == "refused") {
        std::thread(refusedLoop).detach();
    } else if (!quiet) {
        for (long i = 0; i < std::min(cfg.num("connections", 4), addresses); ++i) registerEdge(i);
    }
    if (cfg.settings.count("config") && cfg.get("config_log") != "0")
        logLine("INF",
                "Updated to new configuration config=" + goQuote(unescape(cfg.get("config"))) +
                    " version=" + std::to_string(cfg.num("config_version", 1)));

    int floodFd = cfg.get("flood_stream") == "stdout" ? STDOUT_FILENO : STDERR_FILENO;
    for (const auto& [key, value] : cfg.actions) {
        waitSignals(set, cfg, 0);
        long n = std::strtol(value.c_str(), nullptr, 10);
        if (key == "line") {
            const std::string text = unescape(value);
            // The listener agrees with what the connector said.
            if (text.find("Unregistered tunnel connection") != std::string::npos) {
                if (liveConnections > 0) --liveConnections;
            } else if (text.find("Registered tunnel connection") != std::string::npos) {
                ++liveConnections;
            }
            writeAll(STDERR_FILENO, text + "\n");
        }
        if (key == "out") writeAll(STDOUT_FILENO, unescape(value) + "\n");
        if (key == "raw") writeAll(STDERR_FILENO, unescape(value));
        if (key == "raw_out") writeAll(STDOUT_FILENO, unescape(value));
        if (key == "long")
            writeAll(STDERR_FILENO, std::string(static_cast<std::size_t>(n), 'x') + "\n");
        if (key == "flood") flood(n, floodFd);
        if (key == "echo_token")
            logLine("ERR", "Provided Tunnel token is not valid. token=" + token);
        if (key == "say") say(value);
        if (key == "register") registerEdge(n);
        if (key == "drop") dropEdge(n);
        if (key == "sleep_ms") waitSignals(set, cfg, n);
        if (key == "exit") finish(static_cast<int>(n));
        if (key == "close") {
            // /dev/null takes the descriptor's place, so no file opened later
            // lands on it and later writes there go nowhere.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (value == "stdout" || value == "both") ::dup2(null, STDOUT_FILENO);
            if (value == "stderr" || value == "both") ::dup2(null, STDERR_FILENO);
            if (null >= 0) ::close(null);
        }
        if (key == "signal") {
            event("exit", "signal " + std::to_string(n));
            ::signal(static_cast<int>(n), SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, static_cast<int>(n));
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(static_cast<int>(n));
        }
    }
    waitSignals(set, cfg, -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = linkTarget("/proc/self/exe");
    binDir = self.substr(0, self.rfind('/'));
    Config cfg = loadConfig();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v" || args[0] == "version"))
        return version(cfg);
    bool tunnel = !args.empty() && args[0] == "tunnel";
    bool run = false;
    for (const auto& a : args) run = run || a == "run";
    if (!tunnel || !run) {
        writeAll(STDERR_FILENO,
                 "the simulated connector only knows `--version` and `tunnel ... run`\n");
        return 1;
    }
    return tunnelRun(args, cfg);
}

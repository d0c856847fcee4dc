// The connector's console output, the way the supervisor takes it: both
// streams through real pipes into capture(), each line cleaned by
// sanitizeMessage, then read for key=value fields and edge connection
// updates. Bytes before the first NUL go to standard output, the rest to
// standard error (the connector logs there), so real transcripts are seeds
// as they are. A cleaned line never holds "eyJ" (a token's start) and stays
// within 500 bytes plus the mask; field words hold no white space; each edge
// is filed under its own index. Written into the status reply, a line (cut
// mid-character or not UTF-8 at all) is always valid JSON, reads back as
// itself exactly when it is valid UTF-8, and shows the page none of the
// characters it must not see raw. What the hints' recogniser keeps of a whole
// line is short and holds no token either.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "check.h"
#include "http/json_out.h"
#include "tunnel/connector/edges.h"
#include "tunnel/connector/hints.h"
#include "tunnel/connector/text.h"
#include "tunnel/process/capture.h"
#include "tunnel/process/line_splitter.h"

using namespace tui;
using namespace tui::tunnel;

namespace {

constexpr std::size_t maskedMax = 500 + std::string_view("[token skjult]").size();

bool hasSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (unicodeSpaceAt(s, i) != 0) return true;
    return false;
}

// UTF-8 validity as Boost.JSON's own reader judges it: the bytes inside a
// JSON string, each ASCII byte written as an escape so only UTF-8 is judged.
bool validUtf8(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string doc = "\"";
    for (unsigned char c : s) {
        if (c < 0x80) {
            doc += "\\u00";
            doc.push_back(hex[c >> 4]);
            doc.push_back(hex[c & 0xf]);
        } else {
            doc.push_back(static_cast<char>(c));
        }
    }
    doc += '"';
    boost::system::error_code ec;
    boost::json::parse(doc, ec);
    return !ec;
}

void checkJsonText(std::string_view line) {
    std::string out;
    http::appendJsonString(out, line);
    boost::system::error_code ec;
    auto back = boost::json::parse(out, ec);
    FUZZ_CHECK(!ec && back.is_string());
    FUZZ_CHECK((back.get_string() == line) == validUtf8(line));
    FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos);
}

void takeLine(EdgeMap& edges, std::string_view raw) {
    if (auto seen = recognise(raw)) {
        FUZZ_CHECK(seen->detail.size() <= maxHintDetail);
        FUZZ_CHECK(seen->detail.find("eyJ") == std::string::npos);
    }
    const std::string line = sanitizeMessage(raw);
    FUZZ_CHECK(line.find("eyJ") == std::string::npos);
    FUZZ_CHECK(line.size() <= maskedMax);
    for (std::string_view word : splitFields(line)) FUZZ_CHECK(!word.empty() && !hasSpace(word));
    for (const auto& [key, value] : logFields(line)) FUZZ_CHECK(!hasSpace(key) && !hasSpace(value));
    checkJsonText(line);
    applyEdgeLine(edges, line);
    for (const auto& [index, edge] : edges) FUZZ_CHECK(edge.Index == index);
}

// A pipe whose write end has `bytes` written and is then closed.
UniqueFd filledPipe(std::string_view bytes) {
    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    UniqueFd read(fds[0]), write(fds[1]);
    while (!bytes.empty()) {
        ssize_t n = ::write(write.get(), bytes.data(), bytes.size());
        FUZZ_CHECK(n > 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return read;
}

// Stands in for the child's pidfd: never readable, so capture() returns when
// both streams have ended.
int quietExitFd() {
    static int fd = [] {
        int fds[2];
        FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
        return fds[0];  // the write end stays open for the process's life
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // What a pipe holds without a reader (64 KiB on Linux), so writing never blocks.
    if (input.size() > 65536) return 0;
    const auto nul = input.find('\0');
    const std::string_view out =
        nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
    const std::string_view err = nul == std::string_view::npos ? input : input.substr(nul + 1);

    EdgeMap edges;
    capture(filledPipe(out), filledPipe(err), quietExitFd(),
            [&](std::string_view line, OutputStream) { takeLine(edges, line); });

    // The same splitting with a short line limit, so cut lines are reached.
    LineSplitter lines(64, LineSplitter::Overflow::cut);
    auto shortLine = [](std::string_view line) { FUZZ_CHECK(line.size() <= 63); };
    lines.feed(err, shortLine);
    lines.finish(shortLine);
    return 0;
}

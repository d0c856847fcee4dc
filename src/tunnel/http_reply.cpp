#include "tunnel/http_reply.h"

#include <charconv>

#include "base/strings.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t maxHead = 64 * 1024;
constexpr std::size_t maxChunkLine = 1024;

std::string_view trimCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

bool HttpReplyReader::parseHead() {
    std::string_view rest = head_;
    auto nl = rest.find('\n');
    std::string_view statusLine = trimCR(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    // "HTTP/1.1 200 OK"
    if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ')
        return false;
    auto code = statusLine.substr(9, 3);
    auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status_);
    if (ec != std::errc() || p != code.data() + 3) return false;

    bool chunked = false;
    bool haveLength = false;
    std::uint64_t length = 0;
    while (!rest.empty()) {
        nl = rest.find('\n');
        std::string_view line = trimCR(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimSpace(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            chunked = equalsIgnoreCase(value, "chunked");
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (e != std::errc() || q != value.data() + value.size()) return false;
            haveLength = true;
        }
    }
    if (chunked) {
        state_ = State::chunkSize;
    } else if (haveLength) {
        left_ = length;
        state_ = length == 0 ? State::done : State::length;
    } else {
        state_ = State::toClose;
    }
    return true;
}

bool HttpReplyReader::takeLine(std::string_view& data) {
    auto nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (line_.size() + part.size() > maxChunkLine) {
        state_ = State::failed;
        return false;
    }
    line_.append(part);
    if (nl == std::string_view::npos) {
        data = {};
        return false;
    }
    data.remove_prefix(nl + 1);
    return true;
}

void HttpReplyReader::feed(std::string_view data, std::string& body) {
    while (!data.empty() && !finished()) {
        switch (state_) {
            case State::head: {
                std::size_t before = head_.size();
                head_.append(data.substr(0, maxHead + 1 - head_.size()));
                std::size_t end = head_.find("\r\n\r\n");
                std::size_t endLen = 4;
                if (auto lf = head_.find("\n\n"); lf != std::string::npos && lf < end) {
                    end = lf;
                    endLen = 2;
                }
                if (end == std::string::npos) {
                    if (head_.size() > maxHead) state_ = State::failed;
                    return;
                }
                // What came after the blank line belongs to the body.
                std::size_t used = end + endLen - before;
                head_.resize(end + endLen);
                data.remove_prefix(used);
                if (!parseHead()) state_ = State::failed;
                head_.clear();
                head_.shrink_to_fit();
                break;
            }
            case State::chunkSize: {
                if (!takeLine(data)) break;
                std::string_view size = trimCR(line_);
                size = size.substr(0, size.find(';'));
                size = trimSpace(size);
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
                line_.clear();
                if (size.empty() || ec != std::errc() || p != size.data() + size.size()) {
                    state_ = State::failed;
                    break;
                }
                left_ = n;
                state_ = n == 0 ? State::done : State::chunkData;
                break;
            }
            case State::chunkData:
            case State::length: {
                std::size_t take =
                    data.size() < left_ ? data.size() : static_cast<std::size_t>(left_);
                body.append(data.substr(0, take));
                data.remove_prefix(take);
                left_ -= take;
                if (left_ == 0) state_ = state_ == State::length ? State::done : State::chunkEnd;
                break;
            }
            case State::chunkEnd: {
                if (!takeLine(data)) break;
                bool empty = trimCR(line_).empty();
                line_.clear();
                state_ = empty ? State::chunkSize : State::failed;
                break;
            }
            case State::toClose:
                body.append(data);
                data = {};
                break;
            case State::done:
            case State::failed:
                return;
        }
    }
}

}  // namespace tui::tunnel

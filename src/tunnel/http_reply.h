// A small reader for one plain HTTP/1.x reply, fed as bytes arrive: the
// status line and headers (at most 64 KiB), then the body decoded by its
// framing (chunked, Content-Length, or up to the end of the connection). The
// status code is not judged here. Used for the connector's metrics page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tui::tunnel {

class HttpReplyReader {
  public:
    // Takes received bytes and appends what they hold of the body to `body`.
    void feed(std::string_view data, std::string& body);
    // The status line and headers have been read.
    bool gotHead() const { return state_ != State::head && state_ != State::failed; }
    // The body is complete, or the reply is broken: read no more.
    bool finished() const { return state_ == State::done || state_ == State::failed; }
    int status() const { return status_; }

  private:
    enum class State { head, chunkSize, chunkData, chunkEnd, length, toClose, done, failed };
    bool parseHead();
    // Collects one line (bounded); true once it is complete in line_.
    bool takeLine(std::string_view& data);

    State state_ = State::head;
    std::string head_;
    std::string line_;
    std::uint64_t left_ = 0;
    int status_ = 0;
};

}  // namespace tui::tunnel

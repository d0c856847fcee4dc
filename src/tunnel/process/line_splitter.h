// Splits a byte stream into lines with a bounded buffer.
//
// A line ends at "\n"; one "\r" right before it is dropped with it; text after
// the last "\n" is a last line when the input ends. A line may take at most
// `maxLine` bytes with its "\n". What happens to a longer one is the caller's
// choice: `cut` keeps its first maxLine - 1 bytes as the line and skips the
// rest up to its "\n" (so reading goes on and the writer never blocks);
// `stop` ends the splitting, and that line is not given out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tui::tunnel {

class LineSplitter {
  public:
    enum class Overflow { cut, stop };

    LineSplitter(std::size_t maxLine, Overflow overflow) : max_(maxLine), overflow_(overflow) {}

    // Feeds the next bytes; calls onLine(std::string_view) for each finished
    // line. Returns false once a too-long line stopped the splitting.
    template <typename F>
    bool feed(std::string_view data, F&& onLine) {
        while (!data.empty() && !stopped_) {
            auto nl = data.find('\n');
            std::string_view part = data.substr(0, nl);
            if (!skipping_) {
                const std::size_t room = max_ - 1 - line_.size();
                if (part.size() > room) {
                    if (overflow_ == Overflow::stop) {
                        stopped_ = true;
                        line_.clear();
                        return false;
                    }
                    line_.append(part.substr(0, room));
                    skipping_ = true;
                } else {
                    line_.append(part);
                }
            }
            if (nl == std::string_view::npos) return true;
            emit(onLine);
            data.remove_prefix(nl + 1);
        }
        return !stopped_;
    }

    // The input has ended: gives out the last line if it is not empty.
    template <typename F>
    void finish(F&& onLine) {
        if (!stopped_ && (!line_.empty() || skipping_)) {
            std::string line = std::move(line_);
            line_.clear();
            skipping_ = false;
            onLine(std::string_view(line));
        }
    }

  private:
    template <typename F>
    void emit(F& onLine) {
        std::string_view line = line_;
        if (!skipping_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine(line);
        line_.clear();
        skipping_ = false;
    }

    std::size_t max_;
    Overflow overflow_;
    std::string line_;
    bool skipping_ = false;
    bool stopped_ = false;
};

}  // namespace tui::tunnel

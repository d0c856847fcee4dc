// The last N lines of the connector's output, oldest first, in a fixed ring:
// adding a line past the capacity drops the oldest without moving the rest.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tui::tunnel {

template <std::size_t N>
class LogRing {
  public:
    void push(std::string line) {
        slots_[(start_ + size_) % N] = std::move(line);
        if (size_ < N) {
            ++size_;
        } else {
            start_ = (start_ + 1) % N;
        }
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // A copy, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(start_ + i) % N]);
        return out;
    }

  private:
    std::array<std::string, N> slots_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tui::tunnel

// Why a connection closed, and how many closed for each reason: a benchmark
// or a log can then tell the caps from the timeouts. A connection is counted
// once, for the first reason it met; later steps that fail on the closed
// socket add nothing. The counts are atomic (relaxed), so any thread may
// read them while the I/O thread adds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tui::http {

enum class CloseReason : std::uint8_t {
    done,             // its last reply went out (not kept alive, or the server stops)
    peerClosed,       // the client ended the stream where a request could start
    readFailed,       // reading a request failed: a reset, a broken body
    writeFailed,      // a reply or 100 Continue could not be written
    timeout,          // a step's deadline passed (the handshake's included)
    handshakeFailed,  // the TLS handshake failed
    plainHttp,        // plain HTTP on the TLS port: answered, then closed
    evicted,          // idle at the overall cap, closed to make room
    shutdown,         // the server stops and the connection held no request
    addressCap,       // refused at accept: its address had all its connections
    overallCap,       // refused at accept: full, and none idle to make room
    noTls,            // no TLS object for it (out of memory)
};

inline constexpr std::size_t closeReasonCount = static_cast<std::size_t>(CloseReason::noTls) + 1;

// A short lower-case name ("timeout", "address cap"), for a log or a report.
std::string_view closeReasonName(CloseReason reason);

// A copy of the counts at one moment.
struct CloseCounts {
    std::array<std::uint64_t, closeReasonCount> byReason{};

    std::uint64_t operator[](CloseReason r) const { return byReason[static_cast<std::size_t>(r)]; }
};

class CloseCounter {
  public:
    void add(CloseReason r) {
        counts_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
    }
    CloseCounts snapshot() const {
        CloseCounts out;
        for (std::size_t i = 0; i < closeReasonCount; ++i)
            out.byReason[i] = counts_[i].load(std::memory_order_relaxed);
        return out;
    }

  private:
    std::array<std::atomic<std::uint64_t>, closeReasonCount> counts_{};
};

}  // namespace tui::http

// One asynchronous step of a blocking client, driven on the caller's own
// io_context until it completes. The client's deadline timer and its
// cancel close the socket, so every step ends. A loop that runs out of work
// before the step completed is a fault of ours, not the deadline: it reads
// as `StepError::ranOutOfWork`, and the caller tells a passed deadline by
// its own timer.
//
// Every step completes into one handler type, `StepDone`, so that Asio's
// operations are instantiated once per stream type, not once per call site.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>

namespace tui::net {

enum class StepError { ranOutOfWork = 1 };

const boost::system::error_category& stepCategory();

inline boost::system::error_code make_error_code(StepError e) {
    return {static_cast<int>(e), stepCategory()};
}

struct StepDone {
    std::optional<boost::system::error_code>* result;
    std::size_t* bytes;
    void operator()(boost::system::error_code ec, std::size_t n = 0) const {
        if (bytes) *bytes = n;
        *result = ec;
    }
};

// Runs `ioc` until `result` is set, or until nothing is left to run.
boost::system::error_code awaitStep(boost::asio::io_context& ioc,
                                    std::optional<boost::system::error_code>& result);

// Starts an operation with `start(StepDone)` and waits for it; `bytes`, when
// given, receives the count the operation reports.
template <class Start>
boost::system::error_code runStep(boost::asio::io_context& ioc, Start&& start,
                                  std::size_t* bytes = nullptr) {
    std::optional<boost::system::error_code> result;
    start(StepDone{&result, bytes});
    return awaitStep(ioc, result);
}

}  // namespace tui::net

template <>
struct boost::system::is_error_code_enum<tui::net::StepError> : std::true_type {};

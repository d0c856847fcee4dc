#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "net/run_step.h"

namespace tui::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(RunStep, ACompletionOrALoopThatRanDry) {
    asio::io_context ioc{1};
    std::size_t bytes = 0;
    EXPECT_EQ(runStep(
                  ioc, [&](StepDone done) { asio::post(ioc, [done] { done({}, 7); }); }, &bytes),
              error_code());
    EXPECT_EQ(bytes, 7u);
    const error_code reset = asio::error::connection_reset;
    EXPECT_EQ(runStep(ioc, [&](StepDone done) { asio::post(ioc, [=] { done(reset); }); }), reset);

    // Nothing that would complete the step: not a timeout (no deadline
    // passed), but a loop with no work left.
    const error_code dry = runStep(ioc, [](StepDone) {});
    EXPECT_EQ(dry, StepError::ranOutOfWork);
    EXPECT_NE(dry, asio::error::timed_out);
    // Other work that runs to its end without completing the step: the same.
    asio::steady_timer other(ioc, std::chrono::milliseconds(1));
    bool ran = false;
    EXPECT_EQ(runStep(ioc, [&](StepDone) { other.async_wait([&](error_code) { ran = true; }); }),
              StepError::ranOutOfWork);
    EXPECT_TRUE(ran);

    // The loop that ran dry serves the next step.
    asio::steady_timer timer(ioc, std::chrono::milliseconds(1));
    EXPECT_EQ(runStep(ioc, [&](StepDone done) { timer.async_wait(done); }), error_code());
}

}  // namespace
}  // namespace tui::net

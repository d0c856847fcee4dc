#include "net/run_step.h"

#include <string>

namespace tui::net {

namespace {

class StepCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "tui.step"; }
    std::string message(int) const override { return "event loop ran out of work"; }
};

}  // namespace

const boost::system::error_category& stepCategory() {
    static const StepCategory category;
    return category;
}

boost::system::error_code awaitStep(boost::asio::io_context& ioc,
                                    std::optional<boost::system::error_code>& result) {
    while (!result) {
        // A loop that ran dry stays stopped, even with this step's work
        // queued since.
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one() == 0 && !result) return StepError::ranOutOfWork;
    }
    return *result;
}

}  // namespace tui::net

#include "net/run_step.h"

#include <boost/asio/error.hpp>

namespace tui::net {

boost::system::error_code awaitStep(boost::asio::io_context& ioc,
                                    std::optional<boost::system::error_code>& result) {
    while (!result) {
        if (ioc.run_one() == 0) {
            if (ioc.stopped()) ioc.restart();
            if (!result) return boost::asio::error::timed_out;
        }
    }
    return *result;
}

}  // namespace tui::net

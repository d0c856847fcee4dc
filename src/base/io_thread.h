// The I/O thread's loop.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tui {

// Runs the I/O thread's loop. A handler that throws costs its own work (the
// server answers 500 for a route's handler), never the service: the loop is
// entered again, as Asio allows.
void runIoThread(boost::asio::io_context& ioc);

}  // namespace tui

// Boost.JSON built into the binary (header-only mode), so nothing links to a
// shared Boost library on the appliance.
#include <boost/json/src.hpp>

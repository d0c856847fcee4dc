// Boost.URL compiled in from its headers for the fuzz build: Debian's
// libboost_url, which the product links, is built against libstdc++, and
// the fuzz build uses libc++.
#include <boost/url/src.hpp>

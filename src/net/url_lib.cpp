// Boost.URL built into the binary from its headers, as Boost.JSON is: each
// function gets a section of its own, so the link keeps only what we call
// (Debian's archive is one object of about 160 KiB, all kept or none).
#include <boost/url/src.hpp>
